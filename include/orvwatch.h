/*
 * orvwatch.h - watching a registry for changes.
 *
 * A watch follows one registry object below one key (the whole registry
 * with the empty key) and tells its caller, on the caller's own thread, what
 * changed: the keys that came or went, and the value instances (name, type,
 * sequence) added, changed or removed, with the registry's generation. It
 * reads the registry's Data stream as one commit left it, never taking the
 * registry's lock and never writing, so a watch does not hold up the
 * program that has the registry open, in this process or another.
 *
 * How each tree tells of changes:
 *   - ":memory:" directly, on every commit (a watch there works within the
 *     one context that owns the directory);
 *   - a folder through inotify on Linux and ReadDirectoryChangesW on
 *     Windows: a state is read once the registry's files have been quiet
 *     for a few milliseconds, and the generation is the watch's own count
 *     of the states it has seen, since a folder keeps no commit count. On
 *     Windows the watch holds the object's values folder open, so
 *     OrvDirRemoveObject of a watched object fails (ORVDIR_ERR_IO, nothing
 *     removed) until every watch of it, in any process, is freed;
 *   - an LDAP server through a persistent search (LDAP Sync,
 *     refreshAndPersist) of the registry's commit entry, which costs the
 *     server nothing between commits; a server that offers no such search
 *     (OpenLDAP without the syncprov overlay, which every provider of a
 *     replicated pair has) has its commit entry read once a second instead.
 *     A watch whose connection dropped connects again by itself, and
 *     reports what changed since the last generation it saw.
 *
 * Usage:
 *
 *   ORVWATCH_HANDLE watch;
 *   OrvWatchCreate(context, "PC1", "Software\\Acme", 0, &watch);
 *   OrvWatchEvents *events;
 *   while (OrvWatchWait(watch, 5000, &events) == 0) {
 *     for (OrvWatchChange *c = events->first; c != NULL; c = c->next) ...
 *     OrvWatchFreeEvents(events);
 *   }
 *   OrvWatchFree(watch);
 *
 * Every function returns 0, one of the positive ORVWATCH_ outcomes, or a
 * negative directory code (orvdir.h). On Linux link liborvdll95 (and
 * liborvdir), which export these. On Windows they are __stdcall exports of
 * a module of their own, ORVWATCH.dll (import library libORVWATCH.dll.a),
 * beside ORVDLL95.dll, which exports the sixteen registry functions and
 * nothing else; ORVWATCH.dll calls only ORVDIR.dll, so a context of the
 * program's own works with both. Plain C; usable from C11 and C++.
 */
#ifndef ORVWATCH_H
#define ORVWATCH_H

#include <stdint.h>

#include "tkorv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A watch: opaque, from OrvWatchCreate until OrvWatchFree. */
typedef struct OrvWatch *ORVWATCH_HANDLE;

/* What OrvWatchDescriptor gives: a file descriptor on Linux, a HANDLE (of
 * an event) on Windows, so that it goes straight to the system's own wait. */
#if defined(_WIN32)
typedef void *ORVWATCH_DESCRIPTOR;
#else
typedef int32_t ORVWATCH_DESCRIPTOR;
#endif

/* Outcomes of OrvWatchWait beside 0. */
#define ORVWATCH_TIMED_OUT 1  /* nothing changed below the key in the time given */
#define ORVWATCH_CANCELLED 2  /* OrvWatchCancel was called; every later wait says so too */

/* OrvWatchWait's timeout that never runs out. */
#define ORVWATCH_FOREVER (-1)

/* OrvWatchEvents flags. */
/* The generation the watch last reported is gone (the registry was removed
 * and made again, or its server lost it): the changes are the whole state,
 * every key and value reported added. */
#define ORVWATCH_RESET 1u

/* What one change is. */
#define ORVWATCH_KEY_ADDED 1      /* a record now carries the key */
#define ORVWATCH_KEY_REMOVED 2    /* no record carries it any more */
#define ORVWATCH_VALUE_ADDED 3    /* a new instance (name, sequence) */
#define ORVWATCH_VALUE_CHANGED 4  /* the instance has another type or other data */
#define ORVWATCH_VALUE_REMOVED 5  /* the instance is gone */

/* One change. Names are as stored (upper-cased). For a value, type,
 * sequence, length and data describe the instance as it is now, or, once
 * removed, as it was; for a key they are 0 and value is empty. */
typedef struct OrvWatchChange {
  struct OrvWatchChange *next; /* null in the last */
  int32_t kind;                /* ORVWATCH_KEY_ADDED ... ORVWATCH_VALUE_REMOVED */
  uint16_t type;
  uint16_t sequence;
  uint16_t length;
  char key[TKORV_MAX_KEY_NAME + 1];
  char value[TKORV_MAX_VALUE_NAME + 1];
  uint8_t data[TKORV_MAX_VALUE_LENGTH];
} OrvWatchChange;

/* What changed between two waits: keys in byte order of their names, a new
 * key before its values and a removed one after them. */
typedef struct OrvWatchEvents {
  uint64_t generation; /* of the state the changes lead to */
  uint32_t flags;      /* ORVWATCH_RESET */
  uint32_t count;      /* changes in the list */
  OrvWatchChange *first;
} OrvWatchEvents;

/* Watches the registry of object below key (a key name as the exports take
 * it, any case; "" or NULL for the whole registry), from its state now:
 * the first wait reports what changed after this call. flags must be 0.
 * ORVDIR_ERR_NO_SUCH_OBJECT, ORVDIR_ERR_BAD_NAME for a key name longer than
 * TKORV_MAX_KEY_NAME, ORVDIR_ERR_NOT_SUPPORTED where the tree cannot tell
 * of changes, or the code the directory gave when the registry could not be
 * read. */
TKORV_EXPORT int32_t TKORV_API OrvWatchCreate(ORVDIR_CONTEXT context, const char *object,
                                              const char *key, uint32_t flags,
                                              ORVWATCH_HANDLE *watch);

/* Waits at most timeoutMs milliseconds (ORVWATCH_FOREVER: no limit, 0: not
 * at all) for a change below the key, then gives every change since the
 * last wait (or since OrvWatchCreate) in *events, for OrvWatchFreeEvents,
 * and returns 0. ORVWATCH_TIMED_OUT or ORVWATCH_CANCELLED leave *events
 * null. Several commits between two waits come as one list of their net
 * changes. */
TKORV_EXPORT int32_t TKORV_API OrvWatchWait(ORVWATCH_HANDLE watch, int32_t timeoutMs,
                                            OrvWatchEvents **events);

/* What a caller waits on beside its own, signalled exactly while a wait
 * would return at once (a change is waiting, or the watch was cancelled):
 *   - Linux: a file descriptor, readable while so, for poll, select or
 *     epoll; it must not be read or closed by the caller;
 *   - Windows: the HANDLE of a manual-reset event, signalled while so, for
 *     WaitForSingleObject or WaitForMultipleObjects (a wait on it changes
 *     nothing); it must not be set, reset or closed by the caller.
 * Either stays the watch's until OrvWatchFree. On failure *descriptor is
 * -1 (Linux) or NULL (Windows). */
TKORV_EXPORT int32_t TKORV_API OrvWatchDescriptor(ORVWATCH_HANDLE watch,
                                                  ORVWATCH_DESCRIPTOR *descriptor);

/* Ends a wait under way in another thread, and every later one, with
 * ORVWATCH_CANCELLED. */
TKORV_EXPORT int32_t TKORV_API OrvWatchCancel(ORVWATCH_HANDLE watch);

/* Frees a list that OrvWatchWait gave; anything else frees nothing
 * (ORVDIR_ERR_BAD_ARGUMENT). */
TKORV_EXPORT int32_t TKORV_API OrvWatchFreeEvents(OrvWatchEvents *events);

/* Cancels the watch and frees it, with its connections and descriptor. */
TKORV_EXPORT int32_t TKORV_API OrvWatchFree(ORVWATCH_HANDLE watch);

#ifdef __cplusplus
}
#endif

#endif /* ORVWATCH_H */
