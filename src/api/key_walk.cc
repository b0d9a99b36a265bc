// Counting instances walks the key once and stops at the second match.
#include "api/key_walk.h"

namespace orv {

int HasSeveralInstances(CRegistryTable &table, const char *key, const char *value) {
  int matches = 0;
  WalkKey(table, key, [&](const RegistryRecord &record) {
    if (OrvDirCompareStrings(record.value_name, value) == 0) ++matches;
    return matches < 2;
  });
  return matches >= 2 ? 1 : 0;
}

}  // namespace orv
