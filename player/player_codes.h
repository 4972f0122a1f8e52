#pragma once
// Deck commands and events. Commands and events are separate number spaces.

#include <cstdint>

namespace OrvaneSDK {

enum PLAYERCOMMAND : uint32_t {
  PLYCMD_LOAD = 999,
  PLYCMD_REPORTPOSITION = 1000,
  PLYCMD_STEP = 1001,
  PLYCMD_PITCH = 1002,
  PLYCMD_VOLUME = 1003,
  PLYCMD_SATURATION = 1004,
  PLYCMD_SEEK = 1005,
  PLYCMD_CHECKCACHE = 1006,
  PLYCMD_SELECTCUE = 1007,
  PLYCMD_PLAYCUE = 1008,
  PLYCMD_CUE = 1009,
  PLYCMD_INPUTRATE = 1010,
  PLYCMD_PITCHBEND = 1011,
  PLYCMD_CUESTORED = 1012,
  PLYCMD_LOOPINFO = 1013,
  PLYCMD_CUEENDSTORED = 1014,
  PLYCMD_CUESDONE = 1015,
  // Loop player.
  PLYCMD_FILTERFREQ = 1016,
  PLYCMD_FILTERWIDTH = 1017,
  PLYCMD_FILTERPRESET = 1018,
  PLYCMD_FILTERBLEND = 1019,
  PLYCMD_RESPONSEPOINTS = 1020,
  PLYCMD_RESPONSEBUFFER = 1021,
  PLYCMD_RESPONSEFILL = 1022,
  PLYCMD_GRIDFINE = 1031,
  PLYCMD_SYNCHOLD = 1032,
  PLYCMD_SYNCLOCK = 1033,
  PLYCMD_QUANTISE = 1034,
  PLYCMD_OTHERBPM = 1035,
  PLYCMD_MATCHBPM = 1036,
  PLYCMD_CREATELOOP = 1039,
  PLYCMD_WAITLOOP = 1040,
  PLYCMD_MOVELOOP = 1041,
  PLYCMD_MOVECUE = 1042,
  PLYCMD_SHIFTGRID = 1043,
  PLYCMD_BPMUP = 1044,
  PLYCMD_BPMDOWN = 1045,
  PLYCMD_SPIN = 1046,
  PLYCMD_JUMPBEATS = 1047,
  PLYCMD_GOTOSTORED = 1048,
  PLYCMD_TRANSPORTFX = 1049,
  // Posted by the deck to itself so that an event its audio-thread callbacks cause goes out on its
  // own thread; each sends one event with its parameters unchanged.
  PLYCMD_SENDRELOOP = 1050,
  PLYCMD_SENDLOOPEXIT = 1051,
  PLYCMD_SENDLOOPCREATED = 1052,
  PLYCMD_SENDLOOPHALF = 1053,
  PLYCMD_SENDWAITLOOP = 1054,
  PLYCMD_SENDSYNCLOCK = 1055,
  PLYCMD_SENDLOOPLISTBEGIN = 1056,
  PLYCMD_SENDSTOREDLOOP = 1057,
  PLYCMD_SENDCURRENTLOOP = 1058,
  PLYCMD_SENDLOOPLISTEND = 1059,
  PLYCMD_SENDAUTOMIXPOINT = 1060,
  PLYCMD_SENDAUTOMIXSTATE = 1061,
  PLYCMD_SENDAUTOMIXSTATE2 = 1062,
  PLYCMD_SENDAUTOMIXSTATE3 = 1063,
  // Auto-play's load and start. Auto-play decides from the state the deck last published, which a
  // press still waiting in the deck's queue has not changed yet; so the deck settles each when it
  // runs it: only a stopped deck (not playing, paused or in live pause) takes them, and it answers
  // each with PLYEVT_AUTOPLAYDONE. The load carries the track (p1, whose reference it takes over)
  // and, in p2, nonzero to start the track once it is loaded; the start plays the deck's track.
  PLYCMD_AUTOLOAD = 1064,
  PLYCMD_AUTOSTART = 1065,
};

enum PLAYEREVENT : uint32_t {
  PLYEVT_POSITION = 999,
  PLYEVT_CACHED = 1000,
  PLYEVT_CACHEPROGRESS = 1001,
  PLYEVT_LENGTH = 1002,
  PLYEVT_LOADED = 1003,
  PLYEVT_UNLOADED = 1004,
  PLYEVT_PAUSED = 1006,
  PLYEVT_PLAYING = 1007,
  PLYEVT_STOPPED = 1008,
  PLYEVT_CUED = 1009,
  PLYEVT_LOOPINFO = 1010,
  PLYEVT_CUESTORED = 1011,
  PLYEVT_CUEENDSTORED = 1013,
  PLYEVT_CUESDONE = 1014,
  PLYEVT_CUESELECTED = 1015,
  PLYEVT_PITCH = 1016,
  PLYEVT_STEPSTART = 1017,
  PLYEVT_STEPEND = 1018,
  PLYEVT_STEPCUED = 1019,
  PLYEVT_PITCHRESET = 1021,
  PLYEVT_GAIN = 1022,
  PLYEVT_VOLUME = 1023,
  PLYEVT_PEAK = 1024,
  PLYEVT_PLAYED = 1025,
  // A load the deck refused because it runs: p1 its play state then (CtovraPlayerSimple::kPlaying or
  // kLivePause, which different presses free), p2 0.
  PLYEVT_LOADREFUSED = 1063,
  // The deck's answer to auto-play's load or start: p1 1 when it did it, 0 when it left itself as it
  // was (or its load of the track failed); p2 the command answered.
  PLYEVT_AUTOPLAYDONE = 1064,
  // A track the deck could not open: p1 why (LOADFAIL_...), p2 the track offered (valid while the
  // event is delivered). The deck keeps what it held, unless the load was to let it go in any case
  // (PLYCMD_LOAD's p2 LOAD_REPLACE).
  PLYEVT_LOADFAILED = 1065,
  // Loop player.
  PLYEVT_AUTOMIXPOINT = 1005,
  PLYEVT_FILTERRESPONSE = 1026,
  PLYEVT_FILTERWIDTH = 1027,
  PLYEVT_FILTERBLEND = 1028,
  PLYEVT_FILTERFREQ = 1029,
  PLYEVT_SYNCHOLD = 1036,
  PLYEVT_BPM = 1037,
  PLYEVT_BEATMS = 1038,
  PLYEVT_CUEMOVED = 1039,
  PLYEVT_LOOPMOVED = 1040,
  PLYEVT_STOREDLOOP = 1041,
  PLYEVT_CURRENTLOOP = 1042,
  PLYEVT_LOOPLISTBEGIN = 1043,
  PLYEVT_LOOPLISTEND = 1044,
  PLYEVT_LOOPCREATED = 1045,
  PLYEVT_LOOPEXIT = 1046,
  PLYEVT_LOOPHALF = 1047,
  PLYEVT_LOOPDOUBLE = 1048,
  PLYEVT_RELOOP = 1049,
  PLYEVT_WAITLOOP = 1050,
  PLYEVT_LOOPPROGRESS = 1051,
  PLYEVT_BEATGRID = 1052,
  PLYEVT_GRIDOFFSET = 1053,
  PLYEVT_SYNCLOCK = 1054,
  PLYEVT_SYNCPENDING = 1055,
  PLYEVT_PITCHRESTORED = 1056,
  PLYEVT_GRIDFINE = 1057,
  PLYEVT_QUANTISE = 1058,
  PLYEVT_NOTE79STATE = 1059,
  PLYEVT_AUTOMIXSTATE = 1060,
  PLYEVT_AUTOMIXSTATE2 = 1061,
  PLYEVT_AUTOMIXSTATE3 = 1062,
};

// Why a load failed (p1 of PLYEVT_LOADFAILED).
enum : uint32_t {
  LOADFAIL_MISSING = 1,     // no file at the track's path (moved, renamed, deleted)
  LOADFAIL_UNREADABLE = 2,  // there, but it cannot be read
  LOADFAIL_NOTAUDIO = 3,    // read, but no decoder takes it
  LOADFAIL_REFUSED = 4,     // one of the library's own files, which are never opened as audio
};

// p2 of PLYCMD_LOAD. LOAD_KEEP: the deck lets its track go only once the offered one has opened.
// LOAD_REPLACE: the deck lets its track go in any case; for a sender that presses PLAY right after
// its load, which must not start the track it meant to replace.
enum : uintptr_t { LOAD_KEEP = 0, LOAD_REPLACE = 1 };

// Deck notes (CMD_NOTEON / CMD_NOTEOFF, low 16 bits of p1).
enum : uint16_t {
  NOTE_UNLOAD = 1,
  NOTE_PLAY = 2,
  NOTE_CUE = 3,
  NOTE_STOP = 4,
  NOTE_STORECUE = 5,
  NOTE_PLAYCUE = 6,
  NOTE_NUDGEFWD = 7,
  NOTE_NUDGEBACK = 8,
  NOTE_SEARCHFWD = 9,    // 9..16
  NOTE_SEARCHREV = 17,   // 17..24
  NOTE_SEARCHOFF = 25,
  NOTE_BENDUP = 26,      // 26..29
  NOTE_BENDDOWN = 30,    // 30..33
  NOTE_NEXTCUE = 35,
  NOTE_PREVCUE = 36,
  NOTE_CLEARCUE = 37,
  NOTE_FINEUP = 38,
  NOTE_FINEDOWN = 39,
  NOTE_COARSEUP = 40,
  NOTE_COARSEDOWN = 41,
  NOTE_LIVEPAUSE = 42,
  NOTE_LASTCUE = 43,
  NOTE_REVERSE = 44,
  NOTE_VOLUP = 45,
  NOTE_VOLDOWN = 46,
  NOTE_STEPSTART = 47,
  NOTE_STEPEND = 48,
  // Loop player.
  NOTE_LOOP4 = 49,  // 49..52: loops of 4, 8, 16, 32 beats
  NOTE_LOOPIN = 53,
  NOTE_LOOPOUT = 54,
  NOTE_RELOOP = 55,
  NOTE_WAITLOOP = 56,
  NOTE_LOOPDOUBLE = 59,
  NOTE_LOOPHALF = 60,
  NOTE_SYNCLOCK = 61,
  NOTE_SYNCHOLD = 62,
  NOTE_QUANTISE = 63,
  NOTE_GRIDFINEUP = 64,
  NOTE_GRIDFINEDOWN = 65,
  NOTE_FILTERDOWN = 66,
  NOTE_FILTERUP = 67,
  NOTE_WIDTHDOWN = 68,
  NOTE_WIDTHUP = 69,
  NOTE_BLENDUP = 70,
  NOTE_BLENDDOWN = 71,
  NOTE_SHIFTGRID = 72,  // 72..77: shift the grid by +1, −1, +12, −12, +30, −30 steps
  NOTE_WIDTHFLIP = 78,
  NOTE_BEATSNAP = 79,
  NOTE_RESTATSTART = 80,
};

// Deck controllers (CMD_CONTROLLER).
enum : uint16_t {
  CTRL_POSITION = 1,
  CTRL_PITCHUP = 2,
  CTRL_PITCHDOWN = 3,
  CTRL_VOLUME = 4,
  CTRL_SEARCHFWD = 5,
  CTRL_SEARCHREV = 6,
  CTRL_JOG = 7,
  CTRL_FINEPITCH = 8,
  // Loop player.
  CTRL_LOOPSIZE = 9,
  CTRL_MOVECUE = 10,
  CTRL_MOVELOOP = 11,
  CTRL_LOOP = 12,
};

// Marks a loaded track carries in its Position column: loaded on player A, loaded on player B.
enum : int32_t { TRACKMARK_PLAYERA = 2, TRACKMARK_PLAYERB = 4 };

}  // namespace OrvaneSDK
