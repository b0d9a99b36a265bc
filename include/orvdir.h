/*
 * orvdir.h - the directory client.
 *
 * Callers use it to obtain a directory context for a directory tree and to
 * administer the tree (classes, objects, read-only marks). The registry module
 * uses the client operations below (initialise client, compare strings, open
 * stream, request buffers, modify object, modify class, define attribute).
 *
 * A tree is a folder on the local file system (created when missing), the
 * string ":memory:", a private in-memory directory, or (on Linux) the URL of
 * an LDAP server and base DN: "ldap://HOST:PORT/BASE-DN" or
 * "ldapi://SOCKET-PATH-URL-ENCODED/BASE-DN"; several URLs separated by single
 * spaces name replicas of one directory, and the first that answers serves.
 * Credentials come from the environment, never from the tree string: a
 * simple bind as ORVDIR_LDAP_BIND_DN with the password in the file named by
 * ORVDIR_LDAP_PASSWORD_FILE (readable by its owner only), or, without a bind
 * DN, SASL EXTERNAL on ldapi://. Each operation on a server is bounded by
 * 5 s, or by ORVDIR_LDAP_TIMEOUT seconds (a whole number from 1 to 300; any
 * other value makes the context's creation fail with ORVDIR_ERR_BAD_ARGUMENT),
 * and connecting by 3 s or that bound if it is shorter. OrvDirLastErrorText
 * says why a call failed.
 *
 * Every function returns 0 or one of the negative directory codes below.
 * Plain C; usable from C11 and C++.
 */
#ifndef ORVDIR_H
#define ORVDIR_H

#include <stdint.h>

#if defined(_WIN32)
#define ORVDIR_EXPORT
#else
#define ORVDIR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A directory context; 0 is never a valid context. */
typedef uint32_t ORVDIR_CONTEXT;

/* An open stream attribute: a slot of the client's table of open streams.
 * On Windows a value that is a file of the local tree is instead the file's
 * own HANDLE; OrvDirReadFile and the other OrvDir file functions below take
 * both kinds. */
#if defined(_WIN32)
typedef void *ORVDIR_STREAM;
#else
typedef intptr_t ORVDIR_STREAM;
#endif
#define ORVDIR_INVALID_STREAM ((ORVDIR_STREAM)(intptr_t)-1)

/* A request buffer that collects the changes of one modification. */
typedef struct OrvDirRequest *ORVDIR_REQUEST;

/* Directory codes. */
#define ORVDIR_OK 0
#define ORVDIR_ERR_REFUSED (-128)             /* stream refused (read-only object) */
#define ORVDIR_ERR_BAD_CONTEXT (-130)         /* unknown or freed context */
#define ORVDIR_ERR_NO_MEMORY (-150)           /* out of memory */
#define ORVDIR_ERR_IO (-151)                  /* the file system or the directory server failed */
#define ORVDIR_ERR_NO_SUCH_OBJECT (-601)      /* object not there */
#define ORVDIR_ERR_NO_SUCH_VALUE (-602)       /* attribute without a value */
#define ORVDIR_ERR_NO_SUCH_ATTRIBUTE (-603)   /* attribute not listed or not defined */
#define ORVDIR_ERR_NO_SUCH_CLASS (-604)       /* class not there */
#define ORVDIR_ERR_ALREADY_EXISTS (-606)      /* object, class or attribute already there */
#define ORVDIR_ERR_VALUE_EXISTS (-614)        /* the attribute already has a value */
#define ORVDIR_ERR_BAD_NAME (-641)            /* empty name, or one the tree cannot hold */
#define ORVDIR_ERR_BAD_ARGUMENT (-642)        /* null pointer or value out of range */
#define ORVDIR_ERR_REQUEST_FULL (-649)        /* the request buffer has no room left */
#define ORVDIR_ERR_BAD_REQUEST (-650)         /* request buffer not initialised for this */
#define ORVDIR_ERR_ALREADY_IN_CLASS (-653)    /* the class already lists the attribute */
#define ORVDIR_ERR_NO_ACCESS (-672)           /* change to a read-only object */
#define ORVDIR_ERR_LOCKED (-673)              /* the stream is locked by another holder */
#define ORVDIR_ERR_LOCK_LOST (-674)           /* another holder took this stream's lock over */
#define ORVDIR_ERR_UNREACHABLE (-690)         /* no server of the tree answers */
#define ORVDIR_ERR_BIND_REFUSED (-691)        /* the server refused the credentials */
#define ORVDIR_ERR_NO_SUCH_BASE (-692)        /* the tree's base DN is not on the server */
#define ORVDIR_ERR_BAD_TREE (-693)            /* a tree string of no form this client serves */
#define ORVDIR_ERR_NO_CREDENTIALS (-694)      /* no usable credentials for the server */
#define ORVDIR_ERR_NOT_SUPPORTED (-695)       /* the tree's kind of store has no such operation */
#define ORVDIR_ERR_ACCESS_DENIED (-696)       /* the server refused this identity the change */
#define ORVDIR_ERR_TLS_REFUSED (-697)         /* the server's certificate does not chain to a
                                                 trusted CA or does not name the host */
#define ORVDIR_ERR_NO_SUCH_TREE (-698)        /* the folder or base DN holds no directory tree */
#define ORVDIR_ERR_TOO_LARGE (-699)           /* the registry would pass its size limit */

/* The tree string of a private directory that lives as long as its context. */
#define ORVDIR_MEMORY_TREE ":memory:"

/* Sizes and constants of the client operations. */
#define ORVDIR_REQUEST_SIZE 4096
#define ORVDIR_ACCESS_READ 1
#define ORVDIR_ACCESS_READ_WRITE 3
#define ORVDIR_OP_MODIFY_OBJECT 9
#define ORVDIR_OP_MODIFY_CLASS 16
#define ORVDIR_CHANGE_ADD_VALUE 2
#define ORVDIR_SYNTAX_STREAM 21
#define ORVDIR_STREAM_VALUE_SIZE 8
#define ORVDIR_DEFINITION_WORDS 13

/* ---- Contexts and administration ------------------------------------- */

ORVDIR_EXPORT int32_t OrvDirCreateContext(const char *tree, ORVDIR_CONTEXT *context);
/* OrvDirCreateContext for a tree that is there already: it creates nothing.
 * A folder without the tree's layout, or a base DN without the containers a
 * tree keeps below it, gives ORVDIR_ERR_NO_SUCH_TREE and is left as it was. */
ORVDIR_EXPORT int32_t OrvDirOpenContext(const char *tree, ORVDIR_CONTEXT *context);
ORVDIR_EXPORT int32_t OrvDirFreeContext(ORVDIR_CONTEXT context);
ORVDIR_EXPORT int32_t OrvDirCreateClass(ORVDIR_CONTEXT context, const char *className);
ORVDIR_EXPORT int32_t OrvDirCreateObject(ORVDIR_CONTEXT context, const char *objectName,
                                         const char *className);
/* ORVDIR_ERR_LOCKED, removing nothing, while an open stream holds the lock
 * of one of the object's values (see OrvDirLockStream). */
ORVDIR_EXPORT int32_t OrvDirRemoveObject(ORVDIR_CONTEXT context, const char *objectName);
ORVDIR_EXPORT int32_t OrvDirSetReadOnly(ORVDIR_CONTEXT context, const char *objectName,
                                        int32_t readOnly);
/* The most bytes the object's streams may hold together (0: no limit), set
 * by the tree's administrator. A commit that would leave them longer than
 * that, and longer than they were, fails with ORVDIR_ERR_TOO_LARGE and
 * writes nothing; one that shrinks them always goes. LDAP trees; elsewhere
 * ORVDIR_ERR_NOT_SUPPORTED. On a server whose schema predates the limit,
 * ORVDIR_ERR_NOT_SUPPORTED too: load the schema again. */
ORVDIR_EXPORT int32_t OrvDirSetSizeLimit(ORVDIR_CONTEXT context, const char *objectName,
                                         uint64_t bytes);

/* Calls visit once per object of the tree, in byte order of the names; a
 * non-zero result of visit ends the walk and is returned. */
typedef int32_t (*ORVDIR_OBJECT_VISITOR)(const char *objectName, const char *className,
                                         void *user);
ORVDIR_EXPORT int32_t OrvDirListObjects(ORVDIR_CONTEXT context, ORVDIR_OBJECT_VISITOR visit,
                                        void *user);

/* ---- Why a call failed ------------------------------------------------ */

/* The reason of the calling thread's last failure, where the client knows
 * more than the code says: which server did not answer and after how long,
 * which credential is unusable and why, what a server refused (with its own
 * words), such as object classes its schema lacks. "" when it knows nothing
 * more. Never NULL, and never holds a password.
 *
 * Read it right after a directory call, or an export of the registry module,
 * that failed: a call that fails without a reason of its own clears it, one
 * that succeeds leaves it as it was. The text is the thread's own and stays
 * valid until the thread's next directory call. */
ORVDIR_EXPORT const char *OrvDirLastErrorText(void);

/* ---- Client operations used by the registry module -------------------- */

/* Called once at module start-up with two nulls. */
ORVDIR_EXPORT int32_t OrvDirInitializeClient(void *reserved1, void *reserved2);

/* 0 exactly when the two strings are equal (byte equality). */
ORVDIR_EXPORT int32_t OrvDirCompareStrings(const char *a, const char *b);

/* Opens a stream attribute of an object. On 0 the stream stands at byte 0
 * and serves the file operations (SetFilePointer, ReadFile, WriteFile,
 * SetEndOfFile, GetFileInformationByHandle, CloseHandle; on Windows their
 * OrvDir forms below). */
ORVDIR_EXPORT int32_t OrvDirOpenStream(ORVDIR_CONTEXT context, const char *objectName,
                                       const char *attributeName, uint32_t access,
                                       ORVDIR_STREAM *stream);

/* Takes an exclusive lock on an open stream for as long as it stays open.
 * The lock belongs to the open stream, not to the process: a second open of
 * the same stream value, in this process or another, cannot take it while
 * the first is held, and the system releases it when the holder dies.
 * 0, or ORVDIR_ERR_LOCKED when another open stream holds it. */
ORVDIR_EXPORT int32_t OrvDirLockStream(ORVDIR_STREAM stream);
/* OrvDirLockStream where the tree can take the lock with the next commit of
 * the context's writes (LDAP) instead of at once: 0 when the lock is free (or
 * its holder dead) now, and that commit then fails with ORVDIR_ERR_LOCKED,
 * changing nothing, should another holder have taken it first. A registry's
 * open takes its lock this way, in the one write that also sets its mark.
 * Elsewhere the same as OrvDirLockStream. */
ORVDIR_EXPORT int32_t OrvDirLockStreamOnCommit(ORVDIR_STREAM stream);
/* 1 when some open stream holds the lock of the object's stream value, 0
 * when none does, or a negative directory code. */
ORVDIR_EXPORT int32_t OrvDirIsStreamLocked(ORVDIR_CONTEXT context, const char *objectName,
                                           const char *attributeName);

/* Makes every write made through the context's open streams since the last
 * commit reach the directory together. The registry module calls it at the
 * end of each export. 0 when all of them did; otherwise none did, the code
 * says why (ORVDIR_ERR_LOCK_LOST when another holder took a lock of this
 * context over), and those streams fail every call until they are closed.
 * On a tree whose writes reach it at once (a folder, memory) it does nothing. */
ORVDIR_EXPORT int32_t OrvDirCommitStreams(ORVDIR_CONTEXT context);
/* Commits, as OrvDirCommitStreams does, the writes of the object whose
 * stream this is (locked with OrvDirLockStream), and gives up the lock in the
 * same step: a registry's last close is one write. The stream stays open,
 * unlocked. ORVDIR_ERR_NOT_SUPPORTED, changing nothing, where the tree has
 * no such step (a folder, memory): commit and close as usual. */
ORVDIR_EXPORT int32_t OrvDirCommitAndUnlock(ORVDIR_STREAM stream);

#if defined(_WIN32)
/* ---- The file operations on Windows ----------------------------------- */

/* Each takes either kind of stream of OrvDirOpenStream. A file HANDLE goes
 * to kernel32's function of the same name, as it is. A table handle goes to
 * its stream, with the meaning the file functions have elsewhere: moves
 * FILE_BEGIN only, transfers without OVERLAPPED, and a closed or unknown
 * handle fails. kernel32 itself refuses a table handle with
 * ERROR_INVALID_HANDLE and leaves its stream alone. Non-zero on success
 * where the kernel32 function gives a BOOL. */
typedef struct {
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
} ORVDIR_FILE_INFORMATION;

ORVDIR_EXPORT uint32_t OrvDirSetFilePointer(ORVDIR_STREAM stream, int32_t distanceLow,
                                            int32_t *distanceHigh, uint32_t moveMethod);
ORVDIR_EXPORT int32_t OrvDirReadFile(ORVDIR_STREAM stream, void *buffer, uint32_t count,
                                     uint32_t *read, void *overlapped);
ORVDIR_EXPORT int32_t OrvDirWriteFile(ORVDIR_STREAM stream, const void *buffer, uint32_t count,
                                      uint32_t *written, void *overlapped);
ORVDIR_EXPORT int32_t OrvDirSetEndOfFile(ORVDIR_STREAM stream);
/* The size fields of GetFileInformationByHandle. */
ORVDIR_EXPORT int32_t OrvDirGetFileInformation(ORVDIR_STREAM stream,
                                               ORVDIR_FILE_INFORMATION *info);
/* CloseHandle of the stream. */
ORVDIR_EXPORT int32_t OrvDirCloseStreamHandle(ORVDIR_STREAM stream);
/* A read-only view of the stream's first `length` bytes that shows its later
 * writes, or NULL where the stream cannot be mapped (for a HANDLE, a mapping
 * of the file: length is at most its size; a table handle, where its stream
 * is a file of its own). Released with OrvDirUnmapStreamView, before the
 * stream is closed. */
ORVDIR_EXPORT const void *OrvDirMapStreamView(ORVDIR_STREAM stream, uint64_t length);
ORVDIR_EXPORT void OrvDirUnmapStreamView(ORVDIR_STREAM stream, const void *view,
                                         uint64_t length);
#endif

/* Calls visit once per fault the store finds in how it keeps the object's
 * stream values, beside their bytes (an LDAP tree: a commit entry whose
 * state lies, a chunk that is missing, cut short, too long or held twice,
 * an entry nested where none belongs), one line of text each; a non-zero
 * result of visit ends the walk. Reads only. ORVDIR_ERR_NOT_SUPPORTED where
 * the store keeps nothing of its own (a folder, memory). */
typedef int32_t (*ORVDIR_PROBLEM_VISITOR)(const char *problem, void *user);
ORVDIR_EXPORT int32_t OrvDirCheckObject(ORVDIR_CONTEXT context, const char *objectName,
                                        ORVDIR_PROBLEM_VISITOR visit, void *user);

/* ---- Machine identities (LDAP trees; elsewhere ORVDIR_ERR_NOT_SUPPORTED) -- */

/* Creates the identity machineName, which binds with password, and writes
 * its bind DN, zero-terminated, to bindDn (bindDnSize bytes; too small:
 * ORVDIR_ERR_BAD_ARGUMENT, and nothing is created). ORVDIR_ERR_ALREADY_EXISTS
 * when it exists. Needs the administrator's context. */
ORVDIR_EXPORT int32_t OrvDirCreateMachine(ORVDIR_CONTEXT context, const char *machineName,
                                          const char *password, char *bindDn,
                                          uint32_t bindDnSize);
/* Lets the machine open, read and change the registry of objectName (and
 * nothing else it was not granted). Needs the administrator's context. */
ORVDIR_EXPORT int32_t OrvDirGrantObject(ORVDIR_CONTEXT context, const char *machineName,
                                        const char *objectName);

/* The calls below need the administrator's context too: any other identity,
 * a machine's above all, gets ORVDIR_ERR_ACCESS_DENIED and changes nothing.
 * An unknown machine is ORVDIR_ERR_NO_SUCH_OBJECT, as an unknown object is. */

/* Calls visit once per identity of the tree, in byte order of the names,
 * with its bind DN; machineName is "" for a grantee DN that is no identity
 * of this tree (OrvDirListGrantees). A non-zero result of visit ends the
 * walk and is returned. */
typedef int32_t (*ORVDIR_MACHINE_VISITOR)(const char *machineName, const char *bindDn,
                                          void *user);
ORVDIR_EXPORT int32_t OrvDirListMachines(ORVDIR_CONTEXT context, ORVDIR_MACHINE_VISITOR visit,
                                         void *user);
/* Calls visit once per object the machine was granted, in byte order of the
 * names, with its class. */
ORVDIR_EXPORT int32_t OrvDirListGrants(ORVDIR_CONTEXT context, const char *machineName,
                                       ORVDIR_OBJECT_VISITOR visit, void *user);
/* Calls visit once per machine granted the object, in byte order of the names. */
ORVDIR_EXPORT int32_t OrvDirListGrantees(ORVDIR_CONTEXT context, const char *objectName,
                                         ORVDIR_MACHINE_VISITOR visit, void *user);
/* Takes back what OrvDirGrantObject gave. ORVDIR_ERR_NO_SUCH_VALUE, changing
 * nothing, when the machine was not granted the object. */
ORVDIR_EXPORT int32_t OrvDirRevokeObject(ORVDIR_CONTEXT context, const char *machineName,
                                         const char *objectName);
/* Takes the machine off every object's grantees, then removes the identity:
 * one made again under the same name starts with no grants. */
ORVDIR_EXPORT int32_t OrvDirRemoveMachine(ORVDIR_CONTEXT context, const char *machineName);
/* Gives the identity a new password (the server stores it hashed); the old
 * one binds no more. ORVDIR_ERR_BAD_ARGUMENT for an empty password. */
ORVDIR_EXPORT int32_t OrvDirSetMachinePassword(ORVDIR_CONTEXT context, const char *machineName,
                                               const char *password);

/* ---- Locks left behind (LDAP trees; elsewhere ORVDIR_ERR_NOT_SUPPORTED) -- */

/* On an LDAP tree a stream's lock is a holder value stored with the
 * registry, which outlives a holder that dies without closing, and comes
 * back with a backup restored while the registry was open. The next open
 * takes over a holder on its own machine that is gone at once, and one
 * elsewhere once it fails to answer (OrvDirLockStream); these calls show
 * holders and remove a dead one without opening anything. On a folder and
 * in memory the lock is the system's, which ends with its holder's process:
 * OrvDirIsStreamLocked tells all there is. */
#define ORVDIR_HOLDER_ALIVE 1   /* on this machine, and its process runs */
#define ORVDIR_HOLDER_DEAD 2    /* on this machine, its process gone (or the machine restarted) */
#define ORVDIR_HOLDER_UNKNOWN 3 /* on another machine (only asking it tells), or not readable */

/* One held stream value; the strings live while visit runs. */
typedef struct OrvDirLockHolder {
  const char *attributeName; /* the stream attribute whose value is held */
  const char *holder;        /* the holder as stored */
  const char *machine;       /* its machine's id; "" when the holder is not readable */
  int64_t pid;               /* the holding process; 0 when not readable */
  uint64_t start;            /* when that process started, in clock ticks since its boot */
  int32_t thisMachine;       /* 1 when the holder runs on this machine */
  int32_t state;             /* ORVDIR_HOLDER_ALIVE, ORVDIR_HOLDER_DEAD, ORVDIR_HOLDER_UNKNOWN */
  const char *claim;         /* a contender's claim on it not answered yet, or "" */
} OrvDirLockHolder;
typedef int32_t (*ORVDIR_LOCK_VISITOR)(const OrvDirLockHolder *lock, void *user);
/* Calls visit once per held stream value of the object, in byte order of
 * the attribute names; none when nothing is held. Reads only. */
ORVDIR_EXPORT int32_t OrvDirListLocks(ORVDIR_CONTEXT context, const char *objectName,
                                      ORVDIR_LOCK_VISITOR visit, void *user);
/* Removes the lock of the object's stream value when its holder is dead:
 * *removed is 1 when a holder was removed, 0 when the value was not held.
 * A holder on this machine is dead once its process is gone; one elsewhere
 * is asked as a contender asks (a claim it must answer within 2 s), and
 * only a holder that leaves the claim unanswered for 12 s, by this clock
 * and the server's, is removed, with the claim, in one change asserted on
 * both: the call then takes 12 to 15 s. ORVDIR_ERR_LOCKED, changing nothing,
 * while the holder lives. The administrator's context only. */
ORVDIR_EXPORT int32_t OrvDirBreakDeadLock(ORVDIR_CONTEXT context, const char *objectName,
                                          const char *attributeName, int32_t *removed);

/* ---- Change notices (what the registry module's watches, orvwatch.h, use) */

/* A watch of one object's stream values. It reads them without their lock
 * and writes nothing, so it never holds up the registry's holder. */
typedef struct OrvDirWatch *ORVDIR_WATCH;
/* ORVDIR_ERR_NO_SUCH_OBJECT when the object is not there,
 * ORVDIR_ERR_NOT_SUPPORTED where the tree cannot tell of changes. */
ORVDIR_EXPORT int32_t OrvDirWatchObject(ORVDIR_CONTEXT context, const char *objectName,
                                        ORVDIR_WATCH *watch);
/* Waits at most timeoutMs for a sign that the object's values changed since
 * the last call: 1 when there is one (which may turn out to be no change),
 * 0 when the time ran out or the watch was cancelled. */
ORVDIR_EXPORT int32_t OrvDirWatchWait(ORVDIR_WATCH watch, int32_t timeoutMs);
/* Calls visit once with the Data stream's bytes as one commit left them and
 * that commit's generation; exists is 0 when the object, or its value, is
 * not there. A visitor's non-zero result is returned. */
typedef int32_t (*ORVDIR_SNAPSHOT_VISITOR)(const void *bytes, uint32_t size, uint64_t generation,
                                           int32_t exists, void *user);
ORVDIR_EXPORT int32_t OrvDirWatchRead(ORVDIR_WATCH watch, ORVDIR_SNAPSHOT_VISITOR visit,
                                      void *user);
/* Ends a wait under way, from any thread; later waits return 0 at once. */
ORVDIR_EXPORT int32_t OrvDirWatchCancel(ORVDIR_WATCH watch);
ORVDIR_EXPORT int32_t OrvDirFreeWatch(ORVDIR_WATCH watch);

ORVDIR_EXPORT int32_t OrvDirAllocRequestBuffer(uint32_t size, ORVDIR_REQUEST *buffer);
ORVDIR_EXPORT int32_t OrvDirInitRequestBuffer(ORVDIR_CONTEXT context, uint32_t operation,
                                              ORVDIR_REQUEST buffer);
ORVDIR_EXPORT int32_t OrvDirPutChange(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer,
                                      uint32_t kind, const char *attributeName);
/* value: ORVDIR_STREAM_VALUE_SIZE bytes for the stream syntax. */
ORVDIR_EXPORT int32_t OrvDirPutValue(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer,
                                     uint32_t syntax, const void *value);
ORVDIR_EXPORT int32_t OrvDirModifyObject(ORVDIR_CONTEXT context, const char *objectName,
                                         uint32_t reserved1, uint32_t reserved2,
                                         ORVDIR_REQUEST buffer);
ORVDIR_EXPORT int32_t OrvDirPutClassItem(ORVDIR_CONTEXT context, ORVDIR_REQUEST buffer,
                                         const char *attributeName);
ORVDIR_EXPORT int32_t OrvDirModifyClass(ORVDIR_CONTEXT context, const char *className,
                                        ORVDIR_REQUEST buffer);
ORVDIR_EXPORT int32_t OrvDirFreeRequestBuffer(ORVDIR_REQUEST buffer);
/* definition: ORVDIR_DEFINITION_WORDS words; word 0 flags, word 1 syntax. */
ORVDIR_EXPORT int32_t OrvDirDefineAttribute(ORVDIR_CONTEXT context, const char *attributeName,
                                            const uint32_t *definition);

#ifdef __cplusplus
}
#endif

#endif /* ORVDIR_H */
