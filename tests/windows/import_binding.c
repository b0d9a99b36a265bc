/*
 * Linked against ORVDLL95.dll's import library, as a C caller of tkorv.h is:
 * its references are to the decorated __stdcall names (name@bytes), and each
 * import slot must be bound to the plain export of the same function.
 */
#include <windows.h>

#include <stdint.h>

#include "check.h"
#include "export_list.h"
#include "tkorv.h"

typedef void (*AnyFunction)(void);

/* The import slot the loader fills for each decorated reference. */
#define ORV_SLOT(ordinal, name, bytes) \
  extern const AnyFunction orv_slot_##name __asm__("__imp__" #name "@" #bytes);
ORV_EXPORT_LIST(ORV_SLOT)
#undef ORV_SLOT

int main(void) {
  HMODULE module = GetModuleHandleA("ORVDLL95.dll");
  CHECK(module != NULL, "ORVDLL95.dll was not loaded with the program");
  if (module == NULL) return check_finish("windows_import_binding");

#define ORV_COMPARE(ordinal, name, bytes)                                                  \
  CHECK(orv_slot_##name == (AnyFunction)GetProcAddress(module, #name),                  \
        "%s@%d is bound elsewhere", #name, bytes);                                          \
  CHECK(orv_slot_##name == (AnyFunction)GetProcAddress(module, (LPCSTR)(uintptr_t)ordinal), \
        "%s is not ordinal %d", #name, ordinal);
  ORV_EXPORT_LIST(ORV_COMPARE)
#undef ORV_COMPARE

  /* Direct calls through the import library. */
  uint16_t length = 0;
  CHECK(TKORVClose(NULL) == TKORV_ERR_FAILED, "a null handle");
  CHECK(TKORVWriteValue(NULL, "K", "V", "", 212, &length) == TKORV_ERR_BAD_VALUE_TYPE,
        "a bad type before the handle");
  CHECK(TKORVFreeEnumKeys(NULL) == 0, "freeing a null list");
  return check_finish("windows_import_binding");
}
