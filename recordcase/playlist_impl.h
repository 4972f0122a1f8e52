#pragma once
// The two real playlists and what they share: the row key, the source they were read through, the
// filter, the column-layout rows, display rows made from track rows, and the rows' order.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "recordcase/playlist.h"
#include "recordcase/recordcase.h"

namespace Orvane::Recordcase {

class OVAppendLog;

class OVPlaylistImpl : public OVPlaylist, public OVPlaylistStore {
 public:
  explicit OVPlaylistImpl(PlaylistType kind);
  ~OVPlaylistImpl() override;

  int IsEqual(const OVObject* other) const override;

  int Save() override;
  int SetFilter(const char* text) override;
  const char* Filter() override { return m_strFilter.c_str(); }
  int Sort(Columns column, int descending) override;
  int GetTracks(TRACKHEADER* rows, unsigned long first, unsigned long count) override;
  int GetTrackIndex(OVTrack* track) override;
  int64_t RowOfKey(int64_t key) override;
  int TrackCount(int unfiltered) override;
  int DeleteTracks(std::vector<int64_t>* keys) override;
  int Source(OVSource** out) override;
  OVTrackSink* TrackSink() override;
  int WriteTrack(OVTrack* track, SaveWhat what) override;

  virtual int RestoreFrom(OVSourceImpl* source);
  // Writes the playlist's row and column layout through the task's connection. 0, 1 when a write
  // failed, 4 without a connection.
  virtual int UpdateTo(sqlite3* db) = 0;
  virtual int DeleteTrackFrom(sqlite3* db, int64_t key) {
    (void)db;
    (void)key;
    return 3;
  }

  // The same rows as GetTracks, read with the paging statement itself (LIMIT … OFFSET), which
  // scans up to the offset: the reference that the fast paging is held to.
  int GetTracksByOffset(TRACKHEADER* rows, unsigned long first, unsigned long count);

  int OrderPending() override;
  int FilterRefused() override;
  // A playlist whose track table holds at least this many rows reads a new order on a thread of
  // its own and answers pages from the paging statement meanwhile; a smaller one reads it at once
  // (a few milliseconds), whatever its keys. Tests lower it.
  static void SetBackgroundOrderFrom(int64_t rows);
  static int64_t BackgroundOrderFrom();
  // Holds every background reading before it starts, until let go (for tests of what a surface
  // sees meanwhile).
  static void HoldBackgroundOrders(bool hold);
  // Makes every start of a builder's thread fail as it does when the system has no thread left
  // (for tests of the reading on the caller's thread).
  static void FailThreadStarts(bool fail);
  // How long in all the statements that answer while an order is read may take after one change
  // of sort or filter (4 ms, for each of the surfaces that may change in one frame); what they
  // cannot answer in that time stays empty until the order is there. Tests set it.
  static void SetProvisionalTime(std::chrono::microseconds time);
  static std::chrono::microseconds ProvisionalTime();

  // How often the row order was read whole, and how often new rows were merged into it instead.
  uint64_t OrderBuilds() const { return m_ullBuilds; }
  uint64_t OrderMerges() const { return m_ullMerges; }
  // Rows an update took out of the order and put in again (those whose value did not change stay).
  uint64_t OrderPlacedRows() const { return m_ullPlacedRows; }
  // Of the builds, those that copied another reader's order of the same file state.
  uint64_t OrderCopies() const { return m_ullCopies; }
  uint64_t OrderMergedRows() const { return m_ullMergedRows; }
  // How often every key of the table was read to find the rows gone from an order shown as it was.
  uint64_t GoneSearches() const { return m_ullGoneSearches; }

  int64_t Key() const { return m_llKey; }
  OVSourceImpl* SourceImpl() const { return m_pSource; }
  // The connection the playlist reads through: the reader's, or the one given to ReadThrough;
  // null without either.
  sqlite3* Connection() const;
  // A playlist of a task's own reads through the task's connection on the task thread, apart from
  // the reader, whose connection and remembered orders belong to the surface's thread. Null gives
  // the reader's back.
  void ReadThrough(sqlite3* db);

  int GetTrack(OVTrack** out, unsigned long index, const char* table);
  // 5 when the file holds no row of that key.
  int TrackOfKey(OVTrack** out, int64_t key, const char* table);
  int LoadColumns(const char* table);
  int SaveColumns(sqlite3* db, const char* table);
  // The display row of a track row; its marks are this run's (RunMarks) where the file's are not.
  int ReadTrackHeaderFrom(sqlite3_stmt* row, TRACKHEADER* header) const;
  static int CreateColumnsTable(sqlite3* db, const char* table);
  static int CreateContainerTable(sqlite3* db, const char* table);

  // The select list of a display row, every column qualified by the table when one is given.
  static std::string DisplayColumns(const char* table);
  // The seven filter tests, joined by OR, on columns qualified by the table when one is given.
  static std::string FilterCondition(const std::string& filter, const char* table);

 protected:
  // The statements that define the playlist's rows, for the current sort and the given filter.
  // Keys in display order, each with its sort value: every row, ties in the sort column ordered by
  // key in the direction of the sort.
  virtual char* KeyQuerySql(const char* term, const char* direction, const std::string& filter) = 0;
  // The paging statement (the reference): the same order, LIMIT count OFFSET first.
  virtual char* PageQuerySql(const char* term, const char* direction, const std::string& filter,
                             unsigned long first, unsigned long count) = 0;
  // The number of rows without the filter.
  virtual char* UnfilteredCountSql() = 0;
  // The track table whose rows the keys name.
  virtual const char* TrackTable() const = 0;
  // The keys of the rows the filter matches, in any order; null when the kind reads its filtered
  // order in one statement instead.
  virtual char* FilterKeysSql(const std::string& filter) {
    (void)filter;
    return nullptr;
  }
  // Rows above a key in display order, each its key and its sort value: the rows that appended
  // commits added. Null when the kind's rows are not merged but read again.
  virtual char* AppendedRowsSql(const char* term, const char* direction, const std::string& filter,
                                int64_t afterKey) {
    (void)term;
    (void)direction;
    (void)filter;
    (void)afterKey;
    return nullptr;
  }
  // One row by key, its key and its sort value, when it is in the playlist and the filter matches
  // it: an updated row placed again. Null when the kind's rows are read again instead.
  virtual char* RowSql(const char* term, const std::string& filter, int64_t key) {
    (void)term;
    (void)filter;
    (void)key;
    return nullptr;
  }
  // Posts a library command; 0 when it went, 1 when there is no library to take it.
  int PostToLibrary(uint32_t command, uintptr_t p1, uintptr_t p2);
  void SendReaderEvent(uint32_t code, uintptr_t p1, uintptr_t p2);
  void SortState(int32_t* column, bool* descending) const;

  int64_t m_llKey = 0;
  OVSourceImpl* m_pSource = nullptr;
  std::string m_strFilter;

 public:
  // One value of a sort column as ORDER BY compares it without a collation of its own: nulls, then
  // numbers by value whether stored as integers or reals, then text byte by byte, then blobs.
  struct SortValue {
    int type = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    const void* bytes = nullptr;
    int size = 0;
    static SortValue Of(sqlite3_value* v);
  };
  static int CompareSortValues(const SortValue& a, const SortValue& b);

  // The values of a column for a list of rows: a byte of type, a number (or where the row's bytes
  // are) and a length per row, the text and blobs in one arena, about 14 bytes a row beside the
  // text itself.
  class SortValues {
   public:
    void Clear();
    void Reserve(size_t n);
    void Append(const SortValue& v);
    size_t Size() const { return m_aType.size(); }
    SortValue At(size_t row) const;
    // Puts row i of added before the row that was at[i] (at[i] == Size() puts it last); at ascends.
    void Insert(const std::vector<size_t>& at, const SortValues& added);
    // Takes the row out (its bytes stay in the arena until the values are read again).
    void Erase(size_t row);

   private:
    std::vector<uint8_t> m_aType;
    std::vector<int64_t> m_aWord;  // the integer, the real's bits, or the offset into the arena
    std::vector<uint32_t> m_aSize;
    std::string m_arena;
  };

 private:
  // The rows of the playlist as keys in display order, read once per change of sort, filter or
  // the library file, so that a page at any depth and a track's row index cost no scan.
  struct RowOrder {
    bool valid = false;
    int32_t sortColumn = -1;
    bool descending = false;
    std::string filter;
    int64_t version = -1;
    std::vector<int64_t> keys;
    // Where the file was when the order was read: its state in the file's log (-1 unknown), the highest
    // key of the track table, and the reader connection's own changes. New rows are merged in
    // only when the sort column compares in C++ exactly as in SQL (no collation of its own).
    int64_t counter = -1;
    int64_t maxKey = 0;
    int64_t ownChanges = 0;
    // The shape of the whole track table in that state, whatever the filter: its rows and the path
    // of the row with the highest key (rows -1: unknown). While both are the same, no row the order
    // holds is gone (FindGone).
    int64_t tableRows = -1;
    std::string topPath;
    bool mergeable = false;
    // The sort value of every row, so that a merge places a new row among the others by
    // comparing in memory, without reading a row of the file.
    SortValues values;
    // Row index of a key: dense by key - keyBase when the keys are dense enough, else hashed.
    int64_t keyBase = 0;
    std::vector<uint32_t> dense;
    std::unordered_map<int64_t, uint32_t> sparse;
    // While the order is shown as it was read (a newer one is read on the builder's thread): the
    // rows of keys that are gone from the file since (ascending), which pages, counts and row
    // indexes leave out, and the data version they were found at (-1 none).
    std::vector<uint32_t> gone;
    int64_t goneVersion = -1;
    size_t Shown() const { return keys.size() - gone.size(); }
  };
  // What the library file looked like: the connection's view of the other connections' commits,
  // and its own changes.
  int64_t ReadVersion(sqlite3* db);
  // The log of the reader's file, where orders are shared; null for a playlist that reads through
  // a connection of its own.
  std::shared_ptr<OVAppendLog> SharedLog() const;
  // Where the order of the current sort, filter and file stands.
  enum class OrderState {
    kReady,    // m_order is it (or the order shown while a newer one is read on the builder's thread)
    kPending,  // it is being read on the builder's thread, and there is no order to show meanwhile
    kFailed,   // its rows could not be read
    kRefused,  // its filter was refused for the work its search would take
  };
  // What merging the commits since the order was read did to it.
  enum class Merge {
    kMerged,                  // m_order is the file as it is now
    kReadAgain,               // m_order is as it was, and is read again
    kReadAgainInBackground,   // as it was: merging would cost a pass over a large order, which is
                              // read again on the builder's thread and shown as it is meanwhile
  };
  // What taking the builder's reading gave.
  enum class Taken {
    kCurrent,  // m_order is the file as it is now (commits since merged)
    kBehind,   // m_order is what was read, a read behind the file: shown while it is read again
    kReading,  // still being read
    kFailed,   // the builder could not read it
    kRefused,  // the builder's search was refused for its work: not to be read here either
    kNothing,  // nothing was asked for this sort and filter, or what was read is of no use
  };
  // What asking the builder for an order did.
  enum class Background {
    kReady,     // m_order is the order now
    kPending,   // it is being read
    kReadHere,  // it has to be read on this thread
    kRefused,   // its filter was refused for the work its search would take
  };
  // Inside a read transaction: makes m_order the rows of the current sort, filter and file.
  OrderState EnsureOrder(sqlite3* db);
  OrderState BuildOrder(sqlite3* db, int32_t column, bool descending, int64_t version);
  // Reads the order on the calling thread: kReady or kFailed.
  OrderState BuildOrderHere(sqlite3* db, int32_t column, bool descending, int64_t version, OVAppendLog* log,
                            bool sharable);
  // Starts the order's reading on the builder's thread, or takes what it read.
  Background OrderInBackground(sqlite3* db, int32_t column, bool descending, int64_t version);
  // Takes what the builder read for this sort and filter into m_order.
  Taken TakeBuiltOrder(sqlite3* db, int32_t column, bool descending, int64_t version);
  // Starts reading the order of this sort and filter on the builder's thread; false when there is
  // no file to read it from on another connection.
  bool StartBuild(int32_t column, bool descending);
  // The order kept while a newer one of the same sort and filter is read on the builder's thread;
  // takes that one once it is read. kReady or kFailed.
  OrderState RefreshInBackground(sqlite3* db, int32_t column, bool descending, int64_t version);
  // Like EnsureOrder, but waits for a background reading instead of answering kPending.
  OrderState AwaitOrder(sqlite3* db);
  // While the order is being read: rows near either end, read with the paging statement (or its
  // mirror from the end when the count is known); 1 for rows deeper than that.
  int ProvisionalRows(sqlite3* db, TRACKHEADER* rows, unsigned long first, unsigned long count);
  // While the order is being read: the count when the filter and file are those of an order read
  // before; else the rows that a short look at the statement found (at most a few pages).
  int ProvisionalCount(sqlite3* db);
  int ReadRows(TRACKHEADER* rows, unsigned long first, unsigned long count, bool wait);
  // Takes the order another reader of the file kept, when it is of this table, sort and filter
  // and of the file as it is now or before appends only; false leaves m_order empty.
  bool TakeSharedOrder(sqlite3* db, OVAppendLog* log, int32_t column, bool descending, int64_t version);
  friend struct OVSharedOrder;
  // Names the state of the file the running read transaction sees (m_llPlace): at its first read,
  // or as named before when the file has not changed since.
  void NamePlace(sqlite3* db);
  // Reads where the file is (counter, highest key, own changes) into the order.
  int ReadFilePlace(sqlite3* db, int64_t* counter, int64_t* maxKey);
  // When every commit since the order was read only appended rows, or updated rows it can place
  // again: merges the new rows into the order and places the moved ones again. Decides before it
  // changes anything: what it cannot merge leaves the order as it was.
  Merge MergeAppended(sqlite3* db, int64_t version);
  // A row an update may have moved: whether it was listed, whether it is in the playlist now and
  // its value now.
  struct Place {
    int64_t key = 0;
    bool listed = false;
    bool in = false;
    SortValues value;
  };
  // Which of the updated rows have to be placed again (those whose value or match changed), read
  // from the file without changing the order: kMerged when they can be placed, else how the order
  // is read again. The rows merged alongside (addedKeys) are in their places already.
  Merge PlanPlaces(sqlite3* db, const std::vector<int64_t>& moved, const std::vector<int64_t>& addedKeys,
                 std::vector<Place>* places);
  // Takes the planned rows out of the order and puts them in where their values put them now (or
  // not, when the filter no longer matches them).
  void PlaceAgain(const std::vector<Place>& places);
  // An order of this many rows, whose every change costs enough to be read again on the builder's
  // thread instead.
  bool LargeOrder(size_t rows) const;
  // A table of at least BackgroundOrderFrom() rows in this state of the file has its orders read on
  // the builder's thread, whatever its filter leaves of them. Counted up to that many rows, once
  // for each state of the file.
  bool ReadsInBackground(sqlite3* db, int64_t version);
  struct TableRows {
    int64_t version = -1;
    int64_t from = -1;
    bool large = false;
  };
  TableRows m_tableRows;
  void IndexKeys();
  int64_t IndexOfKey(int64_t key) const;
  // An order shown as it was read, of a file that changed since: finds which of its keys are gone
  // from the file as it is now (once for each state of the file), so that every page shown is
  // whole. Keys that cannot be read leave the order shown as it was read, and are looked for again
  // at the next read.
  void FindGone(sqlite3* db, int64_t version);
  // The row of the order that a row shown is (rows of gone keys left out).
  size_t OrderRow(size_t shown) const;
  // The filter's search was refused for its work: the filter goes back to the one before (then to
  // none), and the refused one is not searched again.
  void RefuseFilter();
  // The keys a filter matches, kept while the filter and the file stay as they were, so that a
  // change of sort alone does not test the filter on every row again.
  struct KeySet {
    bool valid = false;
    std::string filter;
    int64_t version = -1;
    int64_t base = 0;
    std::vector<uint8_t> dense;
    std::unordered_set<int64_t> sparse;
    bool Contains(int64_t key) const;
    // False when the key would not fit the set as it is laid out (the set is then read again).
    bool Add(int64_t key);
  };
  int ReadMatches(sqlite3* db, const char* sql, int64_t version);

  // The count of rows of a filter and file state, kept over a change of sort, which reorders the
  // rows but keeps their number.
  struct RowCount {
    bool valid = false;
    bool exact = false;
    std::string filter;
    int64_t version = -1;
    int64_t n = 0;
  };
  // The order read on a thread of its own: what was asked for, under which generation.
  class OrderBuilder;
  struct BuildRequest {
    bool valid = false;
    uint64_t generation = 0;
    int32_t column = -1;
    bool descending = false;
    std::string filter;
  };
  static int ReadOrderRows(sqlite3* db, const char* sql, const KeySet* matches, RowOrder* order);
  static int ReadKeySet(sqlite3* db, const char* sql, KeySet* set);
  static void IndexKeys(RowOrder* order);
  static int ReadMaxKey(sqlite3* db, const char* table, int64_t* maxKey);
  // The rows of the table whose key is at most maxKey, and the path of the row at maxKey ("" none):
  // a count of the table's smallest index, a few milliseconds at a million rows, where reading
  // every key takes a hundred. 0, 1 when they could not be read.
  static int ReadTableShape(sqlite3* db, const char* table, int64_t maxKey, int64_t* rows, std::string* topPath);

  sqlite3* m_pOwnDb = nullptr;
  std::shared_ptr<OrderBuilder> m_pBuilder;
  BuildRequest m_build;
  RowCount m_count;
  int64_t m_llPendingVersion = -1;
  // A count or rows were answered while the order was read, and no OrderPending() has said so since.
  bool m_bAnsweredMeanwhile = false;
  // What is left of the time the statements that answer while the order is read may take.
  std::chrono::steady_clock::duration m_provisionalLeft{};
  RowOrder m_order;
  KeySet m_matches;
  int64_t m_llUnfilteredVersion = -1;
  // The state of the file that the running read transaction sees, as the log names it (-1
  // unknown), and the connection's data version and own changes when it was named.
  int64_t m_llPlace = -1;
  int64_t m_llPlaceVersion = -1;
  int64_t m_llPlaceChanges = -1;
  int m_lUnfilteredCount = 0;
  // The filter before the current one (the rows shown should the current one be refused), the last
  // filter refused for its work, and whether the current filter came back after such a refusal.
  std::string m_strFilterBefore;
  std::string m_strRefusedFilter;
  bool m_bRefused = false;
  uint64_t m_ullBuilds = 0;
  uint64_t m_ullMerges = 0;
  uint64_t m_ullPlacedRows = 0;
  uint64_t m_ullCopies = 0;
  uint64_t m_ullMergedRows = 0;
  uint64_t m_ullGoneSearches = 0;
};

class OVPlaylistImplLibrary : public OVPlaylistImpl {
 public:
  OVPlaylistImplLibrary();

  int GetTrack(OVTrack** out, unsigned long index) override;
  int GetTrackOfKey(OVTrack** out, int64_t key) override;
  int UpdateTo(sqlite3* db) override;
  int DeleteTrackFrom(sqlite3* db, int64_t key) override;
  int RestoreFrom(OVSourceImpl* source) override;

 protected:
  char* KeyQuerySql(const char* term, const char* direction, const std::string& filter) override;
  char* PageQuerySql(const char* term, const char* direction, const std::string& filter, unsigned long first,
                     unsigned long count) override;
  char* UnfilteredCountSql() override;
  const char* TrackTable() const override;
  char* FilterKeysSql(const std::string& filter) override;
  char* AppendedRowsSql(const char* term, const char* direction, const std::string& filter,
                        int64_t afterKey) override;
  char* RowSql(const char* term, const std::string& filter, int64_t key) override;
};

class OVPlaylistImplAudioDisc : public OVPlaylistImpl {
 public:
  static constexpr size_t kAlbumTextMax = 253;

  OVPlaylistImplAudioDisc();

  int GetTrack(OVTrack** out, unsigned long index) override;
  int GetTrackOfKey(OVTrack** out, int64_t key) override;
  int UpdateTo(sqlite3* db) override;
  int RestoreFrom(OVSourceImpl* source, int64_t key);
  int RestoreFrom(OVSourceImpl* source) override { return RestoreFrom(source, m_llKey); }
  void GetTrackNamesFromCDDB() override;
  void SubmitTrackNamesToCDDB() override;

  // A playlist of the same disc for a task on the task thread, reading through the task's
  // connection: the key, source, name, sort, columns and album data that this one holds now
  // (read under its lock), no filter. Null without memory (caller owns).
  OVPlaylistImplAudioDisc* CopyFor(sqlite3* db);
  // Takes the name, sort, columns and album data of another playlist of the disc, as a reload
  // of its row would: a task reads the disc into a playlist of its own, then hands the result
  // over under this playlist's lock.
  void TakeDiscData(OVPlaylistImplAudioDisc* from);

  std::string Artist() override;
  void SetArtist(const char* text) override;
  std::string Genre() override;
  void SetGenre(const char* text) override;
  std::string Composer() override;
  void SetComposer(const char* text) override;
  int32_t Compilation() override;
  void SetCompilation(int32_t value) override;
  int32_t DiscNumber() override;
  void SetDiscNumber(int32_t value) override;
  int32_t DiscTotal() override;
  void SetDiscTotal(int32_t value) override;
  int32_t Year() override;
  void SetYear(int32_t value) override;
  char* DiscNumber(char* buffer, unsigned length) override;
  char* Year(char* buffer, unsigned length) override;

  std::string Toc() const;
  std::string MediaId() const;
  std::string MuId() const;
  int Changed() const;

 protected:
  char* KeyQuerySql(const char* term, const char* direction, const std::string& filter) override;
  char* PageQuerySql(const char* term, const char* direction, const std::string& filter, unsigned long first,
                     unsigned long count) override;
  char* UnfilteredCountSql() override;
  const char* TrackTable() const override;

 private:
  std::string m_strArtist, m_strGenre, m_strComposer;
  int32_t m_lCompilation = 0;
  int32_t m_lDiscNumber = 0;
  int32_t m_lDiscTotal = 0;
  int32_t m_lYear = 0;
  std::string m_strToc, m_strMediaId, m_strMuId;
  int m_bChanged = 0;
};

}  // namespace Orvane::Recordcase
