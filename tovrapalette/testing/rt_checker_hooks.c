// The audio-thread checker's interposer. Linked into a test program, these definitions take the
// place of the C library's for the whole process; while the calling thread is marked as an audio
// thread each call is counted, and the first few keep their stack. Unmarked threads pass straight
// through. The C library's own functions are reached through their internal names (allocation) or
// the next definition in the lookup order.
//
// Sanitizers replace the allocator themselves, so under AddressSanitizer the allocation functions
// are left alone; under ThreadSanitizer nothing is interposed (it intercepts locks and waits too).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tovrapalette/testing/rt_checker_hooks.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports sanitizers through __has_feature and GCC through the __SANITIZE_* macros below.
// Either one sets the same flag, and defining it to 1 twice is allowed.
#define RT_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RT_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define RT_TSAN 1
#endif

// Nesting depth of rt_mark on this thread. Any value above zero means the thread is computing a
// frame.
static __thread int t_marked;
// Set while the checker itself calls into the C library (dlsym, backtrace). The allocations and
// locks those make are then neither counted nor sent back into Note.
static __thread int t_inside;
// Nesting depth of rt_allow on this thread. While it is above zero, nothing is counted even on a
// marked thread.
static __thread int t_allowed;
static atomic_ullong g_counts[RT_KINDS];
// Counts every noted call, not only the stored stacks, so it can pass RT_MAX_STACKS. Each value it
// returns is a slot index claimed by exactly one caller.
static atomic_int g_nstacks;
static atomic_ullong g_marks;
static RtStack g_stacks[RT_MAX_STACKS];

// The same build switches decide which hooks below are compiled in. Under ThreadSanitizer no kind
// is watched, under AddressSanitizer every kind but allocation, and otherwise all of them.
int rt_interposes(int kind) {
#if defined(RT_TSAN)
  (void)kind;
  return 0;
#elif defined(RT_ASAN)
  return kind != RT_ALLOC;
#else
  (void)kind;
  return 1;
#endif
}

// Each mark counts as one frame watched. An unmatched unmark is ignored, so the depth never drops
// below zero.
void rt_mark(int on) {
  if (on) {
    ++t_marked;
    atomic_fetch_add_explicit(&g_marks, 1, memory_order_relaxed);
  } else if (t_marked > 0) {
    --t_marked;
  }
}

unsigned long long rt_marks(void) { return atomic_load(&g_marks); }

void rt_allow(int on) {
  if (on)
    ++t_allowed;
  else if (t_allowed > 0)
    --t_allowed;
}

// Only the shared counts are cleared. A thread that is marked now stays marked, and its next call
// is counted after the reset.
void rt_reset(void) {
  for (int k = 0; k < RT_KINDS; ++k) atomic_store(&g_counts[k], 0);
  atomic_store(&g_nstacks, 0);
  atomic_store(&g_marks, 0);
}

// A kind out of range reads as 0 rather than indexing past the array.
unsigned long long rt_count(int kind) { return kind >= 0 && kind < RT_KINDS ? atomic_load(&g_counts[kind]) : 0; }

// Clamped to the slots that exist. For example, 11 noted calls give 8 stacks here, while rt_count
// still reports all 11.
int rt_stacks(const RtStack** stacks) {
  int n = atomic_load(&g_nstacks);
  *stacks = g_stacks;
  return n < RT_MAX_STACKS ? n : RT_MAX_STACKS;
}

// A call counts only on a marked thread, outside the checker's own work, and outside an allowed
// wait.
static inline int Watching(void) { return t_marked && !t_inside && !t_allowed; }

// t_inside covers backtrace's own allocation and locking, so a noted call never notes itself.
// Marked unused because ThreadSanitizer builds compile no hook that calls it.
__attribute__((unused)) static void Note(int kind) {
  t_inside = 1;
  atomic_fetch_add_explicit(&g_counts[kind], 1, memory_order_relaxed);
  int i = atomic_fetch_add(&g_nstacks, 1);
  if (i < RT_MAX_STACKS) {
    g_stacks[i].kind = kind;
    g_stacks[i].depth = backtrace(g_stacks[i].frames, RT_STACK_DEPTH);
  }
  t_inside = 0;
}

// The stack walker loads its unwinder on first use, which allocates and locks: done once here,
// before any thread is marked.
__attribute__((constructor)) static void WarmUp(void) {
  // Done with t_inside set, so even if a thread were already marked, this first walk would not be
  // counted.
  void* frames[4];
  t_inside = 1;
  backtrace(frames, 4);
  t_inside = 0;
}

#if !defined(RT_TSAN)

// dlsym may allocate or lock, which must not be counted against the caller, so t_inside guards the
// lookup.
static void* Next(const char* name) {
  t_inside = 1;
  void* p = dlsym(RTLD_NEXT, name);
  t_inside = 0;
  return p;
}

// Looks the real function up on its first call and keeps it in a static local of the hook. Two
// threads racing on that first call both store the same address.
#define REAL(ret, name, params)                                        \
  static ret(*real_##name) params;                                     \
  if (!real_##name) real_##name = (ret(*) params)Next(#name)

// ---- allocation ----------------------------------------------------------------------------------
#if !defined(RT_ASAN)
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

// The allocation hooks reach glibc through its internal names rather than Next. That avoids a
// dlsym lookup, which can itself allocate, while the allocator is being resolved.
void* malloc(size_t n) {
  if (Watching()) Note(RT_ALLOC);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (Watching()) Note(RT_ALLOC);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (Watching()) Note(RT_ALLOC);
  return __libc_realloc(p, n);
}
// free(NULL) does nothing, so it is not counted as an allocation.
void free(void* p) {
  if (p && Watching()) Note(RT_ALLOC);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  if (Watching()) Note(RT_ALLOC);
  return __libc_memalign(align, n);
}
// Forwarded to memalign, so the C library's own checks on the size and alignment of aligned_alloc
// are not applied here.
void* aligned_alloc(size_t align, size_t n) {
  if (Watching()) Note(RT_ALLOC);
  return __libc_memalign(align, n);
}
// The alignment check is done here, since memalign does not do it. For example, align 24 fails
// because 24 & 23 is 16, and align 4 fails on a 64-bit build because it is below 8. Either case
// returns 22, and *out is left untouched on any failure.
int posix_memalign(void** out, size_t align, size_t n) {
  if (Watching()) Note(RT_ALLOC);
  if (align < sizeof(void*) || (align & (align - 1))) return 22;  // EINVAL
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
#endif

// ---- locks and waits -----------------------------------------------------------------------------

int pthread_mutex_lock(pthread_mutex_t* m) {
  // Counted before the real call, so a lock that then blocks is still recorded. Only blocking
  // acquires are hooked here.
  REAL(int, pthread_mutex_lock, (pthread_mutex_t*));
  if (Watching()) Note(RT_LOCK);
  return real_pthread_mutex_lock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  REAL(int, pthread_rwlock_rdlock, (pthread_rwlock_t*));
  if (Watching()) Note(RT_LOCK);
  return real_pthread_rwlock_rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  REAL(int, pthread_rwlock_wrlock, (pthread_rwlock_t*));
  if (Watching()) Note(RT_LOCK);
  return real_pthread_rwlock_wrlock(l);
}
// Any wait on a condition or semaphore is counted, even one that returns at once.
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  REAL(int, pthread_cond_wait, (pthread_cond_t*, pthread_mutex_t*));
  if (Watching()) Note(RT_WAIT);
  return real_pthread_cond_wait(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  REAL(int, pthread_cond_timedwait, (pthread_cond_t*, pthread_mutex_t*, const struct timespec*));
  if (Watching()) Note(RT_WAIT);
  return real_pthread_cond_timedwait(c, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t id, const struct timespec* t) {
  REAL(int, pthread_cond_clockwait, (pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*));
  if (Watching()) Note(RT_WAIT);
  return real_pthread_cond_clockwait(c, m, id, t);
}
int sem_wait(sem_t* s) {
  REAL(int, sem_wait, (sem_t*));
  if (Watching()) Note(RT_WAIT);
  return real_sem_wait(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t) {
  REAL(int, sem_timedwait, (sem_t*, const struct timespec*));
  if (Watching()) Note(RT_WAIT);
  return real_sem_timedwait(s, t);
}

// ---- sleeps --------------------------------------------------------------------------------------

int nanosleep(const struct timespec* t, struct timespec* rem) {
  // Every sleep is counted, including one of zero length.
  REAL(int, nanosleep, (const struct timespec*, struct timespec*));
  if (Watching()) Note(RT_SLEEP);
  return real_nanosleep(t, rem);
}
int clock_nanosleep(clockid_t id, int flags, const struct timespec* t, struct timespec* rem) {
  REAL(int, clock_nanosleep, (clockid_t, int, const struct timespec*, struct timespec*));
  if (Watching()) Note(RT_SLEEP);
  return real_clock_nanosleep(id, flags, t, rem);
}
int usleep(useconds_t us) {
  REAL(int, usleep, (useconds_t));
  if (Watching()) Note(RT_SLEEP);
  return real_usleep(us);
}
unsigned int sleep(unsigned int s) {
  REAL(unsigned int, sleep, (unsigned int));
  if (Watching()) Note(RT_SLEEP);
  return real_sleep(s);
}

// ---- file I/O ------------------------------------------------------------------------------------

ssize_t read(int fd, void* buf, size_t n) {
  // Counted for any descriptor, pipes and sockets included, not only files.
  REAL(ssize_t, read, (int, void*, size_t));
  if (Watching()) Note(RT_FILEIO);
  return real_read(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
  REAL(ssize_t, write, (int, const void*, size_t));
  if (Watching()) Note(RT_FILEIO);
  return real_write(fd, buf, n);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  REAL(ssize_t, pread64, (int, void*, size_t, off_t));
  if (Watching()) Note(RT_FILEIO);
  return real_pread64(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  REAL(ssize_t, pwrite64, (int, const void*, size_t, off_t));
  if (Watching()) Note(RT_FILEIO);
  return real_pwrite64(fd, buf, n, at);
}
// Open takes a mode argument only with O_CREAT or O_TMPFILE. Reading one in any other case would
// read an argument that was never passed.
static int OpenMode(int flags, va_list ap) { return (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(ap, int) : 0; }
int open(const char* path, int flags, ...) {
  REAL(int, open, (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  int mode = OpenMode(flags, ap);
  va_end(ap);
  if (Watching()) Note(RT_FILEIO);
  // The mode is always forwarded. Without those flags it is 0, and open ignores it.
  return real_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  REAL(int, open64, (const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  int mode = OpenMode(flags, ap);
  va_end(ap);
  if (Watching()) Note(RT_FILEIO);
  return real_open64(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  REAL(int, openat, (int, const char*, int, ...));
  va_list ap;
  va_start(ap, flags);
  int mode = OpenMode(flags, ap);
  va_end(ap);
  if (Watching()) Note(RT_FILEIO);
  return real_openat(dir, path, flags, mode);
}
int fsync(int fd) {
  REAL(int, fsync, (int));
  if (Watching()) Note(RT_FILEIO);
  return real_fsync(fd);
}
int fdatasync(int fd) {
  REAL(int, fdatasync, (int));
  if (Watching()) Note(RT_FILEIO);
  return real_fdatasync(fd);
}
FILE* fopen(const char* path, const char* mode) {
  REAL(FILE*, fopen, (const char*, const char*));
  if (Watching()) Note(RT_FILEIO);
  return real_fopen(path, mode);
}
// Counted for each call, even one that the stream's buffer serves without a system call.
size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  REAL(size_t, fread, (void*, size_t, size_t, FILE*));
  if (Watching()) Note(RT_FILEIO);
  return real_fread(buf, size, n, f);
}
size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  REAL(size_t, fwrite, (const void*, size_t, size_t, FILE*));
  if (Watching()) Note(RT_FILEIO);
  return real_fwrite(buf, size, n, f);
}

#endif  // !RT_TSAN
