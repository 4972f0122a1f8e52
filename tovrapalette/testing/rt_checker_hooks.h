#pragma once
// The C side of the audio-thread checker (see rt_checker.h).

#ifdef __cplusplus
extern "C" {
#endif

enum { RT_ALLOC, RT_LOCK, RT_WAIT, RT_SLEEP, RT_FILEIO, RT_KINDS };
enum { RT_MAX_STACKS = 8, RT_STACK_DEPTH = 24 };

typedef struct RtStack {
  int kind;
  int depth;
  void* frames[RT_STACK_DEPTH];
} RtStack;

// Whether calls of this kind are watched in this build (sanitizers keep some to themselves).
int rt_interposes(int kind);
// Nesting marks of the calling thread as an audio thread.
void rt_mark(int on);
// Nesting marks of a wait the design allows on the audio thread: calls inside are not counted.
void rt_allow(int on);
void rt_reset(void);
// How many times a thread was marked since the last reset: the frames watched.
unsigned long long rt_marks(void);
unsigned long long rt_count(int kind);
int rt_stacks(const RtStack** stacks);

#ifdef __cplusplus
}
#endif
