/*
 * tkorv.h - the registry module ORVDLL95.
 *
 * A registry lives in one directory object: its records in the stream
 * attribute TKORV_DATA_ATTRIBUTE, a B+-tree index over them in
 * TKORV_INDEX_ATTRIBUTE. Keys are flat names in which a backslash separates
 * the levels; values are typed (208 to 211), named, at most 512 bytes, and
 * may have several instances. A key exists while any record carries its
 * name: its key record, or a value under it.
 *
 * Names. Key and value names are zero-terminated 8-bit strings of at most
 * TKORV_MAX_KEY_NAME (127) and TKORV_MAX_VALUE_NAME (63) bytes; a longer one
 * fails the call with TKORV_ERR_FAILED and changes nothing. A null name is
 * the empty name. Names are copied and upper-cased (CharUpperA; code page
 * 1252 off Windows) before use, so "Software" and "SOFTWARE" are one key, and they are stored and
 * listed upper-cased. Object and class names go to the directory as given.
 *
 * What the module promises:
 *
 * - One lock. Every export runs under one process-wide lock of the module,
 *   so threads may call it at once; their calls are serialised.
 * - Crash safety. A change an export reported done has reached both streams
 *   when it returns, so a process that dies loses nothing it was told is
 *   stored. Nothing is forced to disk. A registry left open by a process
 *   that died is mended at its next open: the index is rebuilt from the
 *   records before the handle is handed out.
 * - One holder per registry. A registry object is open in one process at a
 *   time (a lock on its Index stream); another process gets
 *   TKORV_ERR_STREAM_REFUSED. Handles on one object within one process
 *   share one open table, each with its own multi-value mode.
 * - Failures are reported. A read or write of a stream that fails makes the
 *   export return TKORV_ERR_FAILED, never a success; the registry then takes
 *   no more work (every export on its handles returns TKORV_ERR_FAILED) until
 *   its last handle is closed and it is opened again.
 * - Handles and lists are checked. A null, unknown or closed handle fails
 *   every export with TKORV_ERR_FAILED. A free function frees only a list the
 *   module handed out and has not freed yet; given anything else it frees
 *   nothing.
 *
 * Every function returns TKORV_OK (0) or one of the result codes below,
 * except TKORVZero, which returns the directory's own code.
 *
 * Plain C; usable from C11 and C++.
 */
#ifndef TKORV_H
#define TKORV_H

#include <stddef.h>
#include <stdint.h>

#include "orvdir.h"
#include "tkorv_version.h"

#if defined(_WIN32) && !defined(_WIN64)
#define TKORV_API __stdcall
#else
#define TKORV_API
#endif

#if defined(_WIN32)
#define TKORV_EXPORT
#else
#define TKORV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A registry handle: opaque, from TKORVOpen until TKORVClose. */
typedef struct TKORV_REGISTRY *TKORV_HANDLE;

/* The registry object's two stream attributes (one value, stream syntax).
 * TKORVUpdateSchemaClass adds both to a class; a caller who builds classes
 * through the directory client names them with these. */
#define TKORV_DATA_ATTRIBUTE "ORV:Registry Data"
#define TKORV_INDEX_ATTRIBUTE "ORV:Registry Index"

/* Result codes. TKORVZero alone returns the directory's own code. */
#define TKORV_OK 0
/* TKORV_ERR_FAILED stands for a bad handle or pointer, a name too long, a
 * failed stream transfer, memory, a registry that has failed. */
#define TKORV_ERR_FAILED (-1)              /* the call failed without a code of its own */
#define TKORV_ERR_KEY_EXISTS 4096          /* TKORVCreateKey: the key already exists */
#define TKORV_ERR_VALUE_TOO_LONG 4097      /* value data longer than 512 bytes */
#define TKORV_ERR_BUFFER_TOO_SMALL 4098    /* TKORVGetValue: the buffer is shorter than the value */
#define TKORV_ERR_BAD_VALUE_TYPE 4099      /* a value type outside 208 to 211 */
#define TKORV_ERR_MULTIPLE_INSTANCES 4100  /* TKORVGetValue: the value has several instances */
#define TKORV_ERR_KEY_NOT_FOUND 4101       /* no record carries the key */
#define TKORV_ERR_VALUE_NOT_FOUND 4102     /* the key carries no such value */
#define TKORV_ERR_NO_SUCH_OBJECT 4103      /* TKORVOpen: the directory object does not exist */
#define TKORV_ERR_NO_SUCH_ATTRIBUTE 4104   /* TKORVOpen: the class lacks a stream attribute */
#define TKORV_ERR_ALREADY_IN_CLASS 4105    /* the class already lists the registry streams */
#define TKORV_ERR_NO_SUCH_CLASS 4106       /* TKORVUpdateSchemaClass: the class does not exist */
#define TKORV_ERR_NOT_MULTI_VALUE 4107     /* a multi-value call on a handle not in that mode */
#define TKORV_ERR_BAD_STREAM 4108          /* TKORVOpen: a stream written with another slot size */
#define TKORV_ERR_NO_ACCESS 4109           /* TKORVOpen: a stream could not get its first value */
#define TKORV_ERR_STREAM_REFUSED 4110      /* TKORVOpen: the directory refused a stream, or another
                                              process holds the registry */

/* Limits and value types. */
#define TKORV_MAX_KEY_NAME 127   /* bytes of a key name, without its terminator */
#define TKORV_MAX_VALUE_NAME 63  /* bytes of a value name, without its terminator */
#define TKORV_MAX_VALUE_LENGTH 512
#define TKORV_TYPE_FIRST 208
#define TKORV_TYPE_LAST 211

/* TKORVOpen flags: any of the low 16 bits turns multi-value mode on. */
#define TKORV_OPEN_MULTI_VALUE 1u

/* One instance of a value (12 bytes in the 32-bit module). */
typedef struct ValueListNode {
  void *data;                  /* the instance's bytes */
  uint16_t length;             /* 0 to 512 */
  uint16_t sequence;           /* set by TKORVGetMultiValue */
  struct ValueListNode *next;  /* null in the last node */
} ValueListNode;

/* One key name (8 bytes in the 32-bit module). */
typedef struct KeyListNode {
  char *name;
  struct KeyListNode *next;
} KeyListNode;

/* One value record of a key (20 bytes in the 32-bit module). */
typedef struct ValueInfoNode {
  void *data;
  char *name;
  uint8_t type;       /* 208 to 211 */
  uint8_t reserved1;  /* not set */
  uint16_t length;
  uint16_t sequence;
  uint16_t reserved2; /* not set */
  struct ValueInfoNode *next;
} ValueInfoNode;

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define TKORV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TKORV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
TKORV_STATIC_ASSERT(sizeof(ValueListNode) == 12, "ValueListNode is 12 bytes");
TKORV_STATIC_ASSERT(offsetof(ValueListNode, data) == 0, "ValueListNode.data at 0");
TKORV_STATIC_ASSERT(offsetof(ValueListNode, length) == 4, "ValueListNode.length at 4");
TKORV_STATIC_ASSERT(offsetof(ValueListNode, sequence) == 6, "ValueListNode.sequence at 6");
TKORV_STATIC_ASSERT(offsetof(ValueListNode, next) == 8, "ValueListNode.next at 8");
TKORV_STATIC_ASSERT(sizeof(KeyListNode) == 8, "KeyListNode is 8 bytes");
TKORV_STATIC_ASSERT(offsetof(KeyListNode, name) == 0, "KeyListNode.name at 0");
TKORV_STATIC_ASSERT(offsetof(KeyListNode, next) == 4, "KeyListNode.next at 4");
TKORV_STATIC_ASSERT(sizeof(ValueInfoNode) == 20, "ValueInfoNode is 20 bytes");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, data) == 0, "ValueInfoNode.data at 0");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, name) == 4, "ValueInfoNode.name at 4");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, type) == 8, "ValueInfoNode.type at 8");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, length) == 10, "ValueInfoNode.length at 10");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, sequence) == 12, "ValueInfoNode.sequence at 12");
TKORV_STATIC_ASSERT(offsetof(ValueInfoNode, next) == 16, "ValueInfoNode.next at 16");
#endif

/* Ordinal 10. Defines TKORV_DATA_ATTRIBUTE and TKORV_INDEX_ATTRIBUTE (one
 * value, stream syntax) unless they are defined, and adds both to the
 * optional attributes of the class className. Only the outcome for the Index
 * attribute is reported: TKORV_OK, TKORV_ERR_NO_SUCH_CLASS,
 * TKORV_ERR_ALREADY_IN_CLASS when the class lists it already, or
 * TKORV_ERR_FAILED for any other refusal of the directory. Needs no open
 * registry. */
TKORV_EXPORT int32_t TKORV_API TKORVUpdateSchemaClass(ORVDIR_CONTEXT context,
                                                      const char *className);

/* Ordinal 11. Creates the key: stores a key record (type 0, no value name)
 * under its name. TKORV_ERR_KEY_EXISTS when any record carries the name
 * already, a key record or a value; nothing is stored then. The keys above
 * it need not exist. */
TKORV_EXPORT int32_t TKORV_API TKORVCreateKey(TKORV_HANDLE h, const char *key);

/* Ordinal 12. Deletes every record of the key and of every key below it
 * (each name that is key followed by a backslash and anything).
 * TKORV_ERR_KEY_NOT_FOUND when there was none. A sibling whose name only
 * begins like the key's ("AB" beside "A") is left alone. */
TKORV_EXPORT int32_t TKORV_API TKORVDeleteKey(TKORV_HANDLE h, const char *key);

/* Ordinal 13. Deletes the value of the key: its first instance (lowest
 * record number), or every instance when the handle is in multi-value mode.
 * TKORV_ERR_KEY_NOT_FOUND when no record carries the key,
 * TKORV_ERR_VALUE_NOT_FOUND when the key has no such value. */
TKORV_EXPORT int32_t TKORV_API TKORVDeleteValue(TKORV_HANDLE h, const char *key,
                                                const char *value);

/* Ordinal 14. Stores *length bytes of data as the value of the key, with the
 * type. An existing value is replaced: its first instance, or, in
 * multi-value mode, every instance by this one (sequence 0). The old value
 * stays whole until the one write that replaces it, so a crash leaves the
 * old value or the new one. The key need not exist; the value makes it.
 * data may be null when *length is 0.
 * - TKORV_ERR_BAD_VALUE_TYPE for a type outside 208 to 211 (checked first);
 * - TKORV_ERR_VALUE_TOO_LONG when *length is above 512: *length is set to
 *   512, the only case in which it is written;
 * - TKORV_ERR_FAILED for a null length, null data with a length, or a name
 *   too long.
 * A call refused for its arguments stores nothing. */
TKORV_EXPORT int32_t TKORV_API TKORVWriteValue(TKORV_HANDLE h, const char *key,
                                               const char *value, const void *data,
                                               uint8_t type, uint16_t *length);

/* Ordinal 15. Reads the value of the key (its first instance) into buffer,
 * which holds *length bytes. On success *type and *length are the stored
 * type and length and the data is in buffer. On TKORV_ERR_BUFFER_TOO_SMALL
 * *length is set to the stored length and nothing else is written. Other
 * results write nothing:
 * - TKORV_ERR_MULTIPLE_INSTANCES in multi-value mode when the value has two
 *   or more instances (use TKORVGetMultiValue);
 * - TKORV_ERR_KEY_NOT_FOUND, TKORV_ERR_VALUE_NOT_FOUND;
 * - TKORV_ERR_FAILED for a null type or length, a null buffer for a value
 *   with data, a name too long, or a stored length beyond 512. */
TKORV_EXPORT int32_t TKORV_API TKORVGetValue(TKORV_HANDLE h, const char *key,
                                             const char *value, void *buffer,
                                             uint8_t *type, uint16_t *length);

/* Ordinal 16. Multi-value mode only (else TKORV_ERR_NOT_MULTI_VALUE).
 * Replaces every instance of the value with the nodes of the list, in list
 * order, with sequence numbers 0, 1, 2, ... and the one type; the nodes'
 * own sequence fields are not read. An empty list (first null) deletes every
 * instance. The key need not exist. The whole list is checked before
 * anything changes: TKORV_ERR_BAD_VALUE_TYPE for the type,
 * TKORV_ERR_VALUE_TOO_LONG for a node longer than 512 bytes, TKORV_ERR_FAILED
 * for a node with null data and a length, more than 65536 nodes, or a name
 * too long. The list stays the caller's. */
TKORV_EXPORT int32_t TKORV_API TKORVWriteMultiValue(TKORV_HANDLE h, const char *key,
                                                    const char *value, uint8_t type,
                                                    ValueListNode *first);

/* Ordinal 17. Multi-value mode only (else TKORV_ERR_NOT_MULTI_VALUE, with
 * nothing written). Hands out every instance of the value as a list in
 * ascending sequence number (of two instances with one number, the one with
 * the higher record number), each node with its own copy of the data. On
 * TKORV_OK *first is the list (null when there is no instance, also when
 * the key does not exist) and *count the number of nodes; *type is the type
 * of the instance with the highest record number, and is left as it was
 * when there is none. Give the list to TKORVFreeValueList. On
 * TKORV_ERR_FAILED (null type, first or count, a name too long, memory, a
 * failed transfer) no list is handed out; once the names are accepted
 * *first is null and *count 0. */
TKORV_EXPORT int32_t TKORV_API TKORVGetMultiValue(TKORV_HANDLE h, const char *key,
                                                  const char *value, uint8_t *type,
                                                  ValueListNode **first, uint16_t *count);

/* Ordinal 18. Frees a list from TKORVGetMultiValue: every node and its data.
 * Anything else, a list freed already and null are left alone. Always
 * TKORV_OK. */
TKORV_EXPORT int32_t TKORV_API TKORVFreeValueList(ValueListNode *first);

/* Ordinal 19. Hands out the names of the registry's keys, each once, in the
 * index's order (the bytes of the upper-cased names, unsigned). *first is
 * the list, null for an empty registry; give it to TKORVFreeEnumKeys. The
 * empty name is never listed. If memory runs out, the list holds the names
 * gathered until then (possibly none), still with TKORV_OK. TKORV_ERR_FAILED for a null
 * first (nothing written) or a failed transfer (*first null). */
TKORV_EXPORT int32_t TKORV_API TKORVEnumKeys(TKORV_HANDLE h, KeyListNode **first);

/* Ordinal 20. Frees a list from TKORVEnumKeys, as TKORVFreeValueList does.
 * Always TKORV_OK. */
TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumKeys(KeyListNode *first);

/* Ordinal 21. Hands out the value records of the key, every instance of
 * every value, in ascending record number, each node with its name, type,
 * length, sequence and a copy of the data; the key record is not listed.
 * *first is the list, null when the key has no value or does not exist
 * (still TKORV_OK); give it to TKORVFreeEnumValues. If memory runs out, the
 * list holds the records gathered until then (possibly none), with TKORV_OK.
 * TKORV_ERR_FAILED for a null first or a name too long (nothing written), or
 * a failed transfer (*first null). */
TKORV_EXPORT int32_t TKORV_API TKORVEnumValues(TKORV_HANDLE h, const char *key,
                                               ValueInfoNode **first);

/* Ordinal 22. Frees a list from TKORVEnumValues, as TKORVFreeValueList does.
 * Always TKORV_OK. */
TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumValues(ValueInfoNode *first);

/* Ordinal 23. Opens the registry of the directory object and sets *handle.
 * Any of the low 16 bits of flags (TKORV_OPEN_MULTI_VALUE) puts this handle
 * in multi-value mode. A stream attribute without a value, or with an empty
 * one, is given a value and a fresh header; an index that had to be created,
 * or that a holder left open, is rebuilt from the records before the call
 * returns. A second open of the object in the same process shares the first
 * one's table. *handle is null on every failure:
 * - TKORV_ERR_NO_SUCH_OBJECT, TKORV_ERR_NO_SUCH_ATTRIBUTE;
 * - TKORV_ERR_STREAM_REFUSED when the directory refuses a stream (a
 *   read-only object) or another process holds the registry;
 * - TKORV_ERR_NO_ACCESS when a stream could not be given its first value;
 * - TKORV_ERR_BAD_STREAM for a stream written with another slot size (it is
 *   left untouched);
 * - TKORV_ERR_FAILED for a null handle, a failed transfer, or a registry
 *   of this process that has failed and still has handles. */
TKORV_EXPORT int32_t TKORV_API TKORVOpen(ORVDIR_CONTEXT context, const char *object,
                                         TKORV_HANDLE *handle, uint32_t flags);

/* Ordinal 24. Closes the handle, which is invalid afterwards whatever the
 * result. The last handle on a registry writes back its index pages, clears
 * its open mark and closes both streams; TKORV_ERR_FAILED when that write
 * failed (the next open then rebuilds the index) or for a handle that is not
 * open. A registry that had failed closes with TKORV_OK: its failure was
 * reported by the call that met it. */
TKORV_EXPORT int32_t TKORV_API TKORVClose(TKORV_HANDLE h);

/* Ordinal 25. Empties both streams of the object (each keeps an empty value),
 * holding the Index stream's lock meanwhile. Returns the directory's code
 * for opening the Index stream: ORVDIR_OK, or for instance
 * ORVDIR_ERR_NO_SUCH_OBJECT or ORVDIR_ERR_NO_SUCH_VALUE; the Data stream is
 * emptied whatever that code. ORVDIR_ERR_REFUSED, with nothing emptied, when
 * the registry is open in this process or another holder has its lock. */
TKORV_EXPORT int32_t TKORV_API TKORVZero(ORVDIR_CONTEXT context, const char *object);

#ifdef __cplusplus
}
#endif

#endif /* TKORV_H */
