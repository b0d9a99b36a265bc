/*
 * tkorv.h - the registry module ORVDLL95.
 *
 * A registry lives in one directory object: its records in the stream
 * attribute TKORV_DATA_ATTRIBUTE, a B+-tree index over them in
 * TKORV_INDEX_ATTRIBUTE. Keys are flat names in which a backslash separates
 * the levels; values are typed (208 to 211), named, at most 512 bytes, and
 * may have several instances. Key and value names are stored upper-cased.
 *
 * Every function returns 0 or one of the result codes below. Every call runs
 * under one process-wide lock, so calls from several threads are serialised.
 *
 * Plain C; usable from C11 and C++.
 */
#ifndef TKORV_H
#define TKORV_H

#include <stddef.h>
#include <stdint.h>

#include "orvdir.h"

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
#define TKORV_ERR_FAILED (-1)
#define TKORV_ERR_KEY_EXISTS 4096
#define TKORV_ERR_VALUE_TOO_LONG 4097
#define TKORV_ERR_BUFFER_TOO_SMALL 4098
#define TKORV_ERR_BAD_VALUE_TYPE 4099
#define TKORV_ERR_MULTIPLE_INSTANCES 4100
#define TKORV_ERR_KEY_NOT_FOUND 4101
#define TKORV_ERR_VALUE_NOT_FOUND 4102
#define TKORV_ERR_NO_SUCH_OBJECT 4103
#define TKORV_ERR_NO_SUCH_ATTRIBUTE 4104
#define TKORV_ERR_ALREADY_IN_CLASS 4105
#define TKORV_ERR_NO_SUCH_CLASS 4106
#define TKORV_ERR_NOT_MULTI_VALUE 4107
#define TKORV_ERR_BAD_STREAM 4108
#define TKORV_ERR_NO_ACCESS 4109
#define TKORV_ERR_STREAM_REFUSED 4110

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

/* Ordinal 10: adds the two stream attributes to a class's optional attributes. */
TKORV_EXPORT int32_t TKORV_API TKORVUpdateSchemaClass(ORVDIR_CONTEXT context,
                                                      const char *className);
/* Ordinal 11 */
TKORV_EXPORT int32_t TKORV_API TKORVCreateKey(TKORV_HANDLE h, const char *key);
/* Ordinal 12: deletes the key, its values and every key below it. */
TKORV_EXPORT int32_t TKORV_API TKORVDeleteKey(TKORV_HANDLE h, const char *key);
/* Ordinal 13 */
TKORV_EXPORT int32_t TKORV_API TKORVDeleteValue(TKORV_HANDLE h, const char *key,
                                                const char *value);
/* Ordinal 14: length is read; written (512) only on TKORV_ERR_VALUE_TOO_LONG. */
TKORV_EXPORT int32_t TKORV_API TKORVWriteValue(TKORV_HANDLE h, const char *key,
                                               const char *value, const void *data,
                                               uint8_t type, uint16_t *length);
/* Ordinal 15: length is the buffer size in, the value's length out. */
TKORV_EXPORT int32_t TKORV_API TKORVGetValue(TKORV_HANDLE h, const char *key,
                                             const char *value, void *buffer,
                                             uint8_t *type, uint16_t *length);
/* Ordinal 16: replaces every instance with the list (multi-value mode). */
TKORV_EXPORT int32_t TKORV_API TKORVWriteMultiValue(TKORV_HANDLE h, const char *key,
                                                    const char *value, uint8_t type,
                                                    ValueListNode *first);
/* Ordinal 17: every instance, by sequence number (multi-value mode). */
TKORV_EXPORT int32_t TKORV_API TKORVGetMultiValue(TKORV_HANDLE h, const char *key,
                                                  const char *value, uint8_t *type,
                                                  ValueListNode **first, uint16_t *count);
/* Ordinal 18 */
TKORV_EXPORT int32_t TKORV_API TKORVFreeValueList(ValueListNode *first);
/* Ordinal 19 */
TKORV_EXPORT int32_t TKORV_API TKORVEnumKeys(TKORV_HANDLE h, KeyListNode **first);
/* Ordinal 20 */
TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumKeys(KeyListNode *first);
/* Ordinal 21 */
TKORV_EXPORT int32_t TKORV_API TKORVEnumValues(TKORV_HANDLE h, const char *key,
                                               ValueInfoNode **first);
/* Ordinal 22 */
TKORV_EXPORT int32_t TKORV_API TKORVFreeEnumValues(ValueInfoNode *first);
/* Ordinal 23 */
TKORV_EXPORT int32_t TKORV_API TKORVOpen(ORVDIR_CONTEXT context, const char *object,
                                         TKORV_HANDLE *handle, uint32_t flags);
/* Ordinal 24 */
TKORV_EXPORT int32_t TKORV_API TKORVClose(TKORV_HANDLE h);
/* Ordinal 25: empties both streams of an object; returns the directory's code. */
TKORV_EXPORT int32_t TKORV_API TKORVZero(ORVDIR_CONTEXT context, const char *object);

#ifdef __cplusplus
}
#endif

#endif /* TKORV_H */
