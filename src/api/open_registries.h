// open_registries.h - the registry objects this process has open.
#ifndef ORV_API_OPEN_REGISTRIES_H
#define ORV_API_OPEN_REGISTRIES_H

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/open_registry.h"
#include "orvdir.h"

namespace orv {

// Every handle on one registry object opened through one directory context
// works on one table: they are found here by the context and the object's
// name, exactly as the caller gave them. Two contexts over the same tree are
// two holders, and the second one's open is refused by the stream lock.
// Callers hold the export lock.
class COpenRegistries {
 public:
  static COpenRegistries &Instance();

  // The open registry of `object` under `context`, or null.
  COpenRegistry *Find(ORVDIR_CONTEXT context, const std::string &object) const;
  // Takes ownership; may throw std::bad_alloc (the table is destroyed then).
  COpenRegistry *Add(std::unique_ptr<COpenRegistry> table);
  // Gives up ownership of a table again; null when it is not here.
  std::unique_ptr<COpenRegistry> Remove(const COpenRegistry *table);

 private:
  using Key = std::pair<ORVDIR_CONTEXT, std::string>;
  std::map<Key, std::unique_ptr<COpenRegistry>> tables_;
};

}  // namespace orv

#endif  // ORV_API_OPEN_REGISTRIES_H
