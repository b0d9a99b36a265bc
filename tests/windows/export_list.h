/* export_list.h - the sixteen exports of ORVDLL95.dll: ordinal, plain name
 * and the bytes of arguments each __stdcall function removes. */
#ifndef ORV_TESTS_WINDOWS_EXPORT_LIST_H
#define ORV_TESTS_WINDOWS_EXPORT_LIST_H

/* X(ordinal, name, argument bytes) */
#define ORV_EXPORT_LIST(X)             \
  X(10, TKORVUpdateSchemaClass, 8)     \
  X(11, TKORVCreateKey, 8)             \
  X(12, TKORVDeleteKey, 8)             \
  X(13, TKORVDeleteValue, 12)          \
  X(14, TKORVWriteValue, 24)           \
  X(15, TKORVGetValue, 24)             \
  X(16, TKORVWriteMultiValue, 20)      \
  X(17, TKORVGetMultiValue, 24)        \
  X(18, TKORVFreeValueList, 4)         \
  X(19, TKORVEnumKeys, 8)              \
  X(20, TKORVFreeEnumKeys, 4)          \
  X(21, TKORVEnumValues, 12)           \
  X(22, TKORVFreeEnumValues, 4)        \
  X(23, TKORVOpen, 16)                 \
  X(24, TKORVClose, 4)                 \
  X(25, TKORVZero, 8)

#define ORV_EXPORT_COUNT 16
#define ORV_FIRST_ORDINAL 10

#endif
