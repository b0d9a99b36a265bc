// The directory commands: trees, classes and objects.
#include "cli/access_rules.h"
#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/object_names.h"
#include "common/text_codec.h"
#include "tkorv.h"
#include "common/tool_error.h"
#include "orvdir_schema_ldif.h"

namespace orvreg {
namespace {

// Turns every code but ORVDIR_OK into a thrown ToolError, so the commands below read as straight
// lines. The DirectorySession of the calling command frees its context as the exception unwinds.
void Check(int32_t rc, const std::string &what) {
  if (rc != ORVDIR_OK) throw ToolError::FromCode(what, rc);
}

// Serves both class-creating on an existing class and the command that only adds streams.
// TKORV_ERR_ALREADY_IN_CLASS counts as success here, so either command can be repeated without
// failing.
void AddRegistryStreams(ORVDIR_CONTEXT context, const std::string &name,
                        const ToolOptions &options) {
  const int32_t rc = TKORVUpdateSchemaClass(context, name.c_str());
  if (rc == TKORV_ERR_ALREADY_IN_CLASS) {
    // notes may be null; the command then succeeds without a word.
    if (options.notes != nullptr) {
      *options.notes << "orvreg: note: class " << QuoteName(name)
                     << " already lists the registry streams\n";
    }
    return;
  }
  if (rc != TKORV_OK) {
    throw ToolError::FromCode("cannot add the registry streams to class " + QuoteName(name), rc);
  }
}

}  // namespace

// The session's constructor does the whole work, with kCreate letting it make a missing tree. It
// throws on failure, so the line below is printed only for a tree that opened.
void RunInit(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kCreate);
  out << "tree " << options.tree << " is ready\n";
}

void RunLdapSchema(std::ostream &out) { out << kOrvdirSchemaLdif; }

void RunLdapAccess(const std::string &base, const std::string &database, std::ostream &out) {
  // Both names are checked before anything reaches out, because AccessRulesLdif drops the result
  // of its own parse and relies on this. When both are bad, the base's problem is the one
  // reported.
  for (const std::string &problem : {AccessBaseProblem(base), AccessDatabaseProblem(database)}) {
    if (!problem.empty()) throw ToolError(problem, ToolError::kUsage);
  }
  out << AccessRulesLdif(base, database);
}

void RunClassCreate(const ToolOptions &options, const std::string &name, bool registry) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  // The code is kept instead of going straight to Check, since an existing class is acceptable
  // when registry is set. Without registry it falls through to Check and fails.
  const int32_t created = OrvDirCreateClass(directory.context(), name.c_str());
  // An existing class given --registry gets the streams it lacks.
  if (created == ORVDIR_ERR_ALREADY_EXISTS && registry) {
    AddRegistryStreams(directory.context(), name, options);
    return;
  }
  Check(created, "cannot create class " + QuoteName(name));
  if (!registry) return;
  // Called directly rather than through AddRegistryStreams so that the error can say the class
  // itself was made. The class stays, and running the command again with registry takes the branch
  // above.
  const int32_t rc = TKORVUpdateSchemaClass(directory.context(), name.c_str());
  if (rc != TKORV_OK) {
    throw ToolError::FromCode("class " + QuoteName(name) +
                                  " was created, but the registry streams could not be added",
                              rc);
  }
}

void RunClassAddRegistry(const ToolOptions &options, const std::string &name) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  AddRegistryStreams(directory.context(), name, options);
}

void RunObjectCreate(const ToolOptions &options, const std::string &name,
                     const std::string &class_name) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  Check(OrvDirCreateObject(directory.context(), name.c_str(), class_name.c_str()),
        "cannot create object " + QuoteName(name));
}

void RunObjectList(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  // The lambda captures nothing, so that it can be passed as a plain function pointer; the output
  // stream travels through user instead.
  auto visit = [](const char *object_name, const char *class_name, void *user) -> int32_t {
    *static_cast<std::ostream *>(user) << ListedName(object_name) << '\t'
                                       << ListedName(class_name) << '\n';
    return 0;
  };
  Check(OrvDirListObjects(directory.context(), visit, &out), "cannot list the objects");
}

void RunObjectRemove(const ToolOptions &options, const std::string &name) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  // The grants live on the object's entry and go with it: an object made
  // again under the name is granted to nobody. Which ones went is said.
  std::vector<std::string> grantees;
  // Collects the names as strings of its own, to be printed after the removal. A grantee with an
  // empty machine name is shown by its bind DN.
  auto visit = [](const char *machine, const char *bind_dn, void *user) -> int32_t {
    static_cast<std::vector<std::string> *>(user)->push_back(
        *machine != '\0' ? ListedName(machine) : std::string(bind_dn));
    return 0;
  };
  // This has to run before the removal, which takes the grants with it. A failed listing does not
  // stop the removal; it only suppresses the note.
  const bool named = OrvDirListGrantees(directory.context(), name.c_str(), visit, &grantees) ==
                     ORVDIR_OK;
  Check(OrvDirRemoveObject(directory.context(), name.c_str()),
        "cannot remove object " + QuoteName(name));
  // Reached only once the removal has succeeded, so the note never reports grants that are still
  // in place.
  if (named && !grantees.empty() && options.notes != nullptr) {
    *options.notes << "orvreg: note: machines granted " << QuoteName(name) << " lost the grant:";
    for (const std::string &grantee : grantees) *options.notes << ' ' << grantee;
    *options.notes << '\n';
  }
}

void RunObjectReadOnly(const ToolOptions &options, const std::string &name, bool read_only) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  Check(OrvDirSetReadOnly(directory.context(), name.c_str(), read_only ? 1 : 0),
        "cannot change object " + QuoteName(name));
}

// The size is parsed before the tree is opened, so a malformed one is a usage error whatever the
// state of the tree. For example, "512K" gives unit 1024 and digits "512", hence 524288 bytes;
// "none" leaves bytes at 0, the same as "0".
void RunObjectLimit(const ToolOptions &options, const std::string &name, const std::string &size) {
  uint64_t bytes = 0;
  if (size != "none") {
    uint64_t unit = 1;
    std::string digits = size;
    if (!digits.empty()) {
      switch (digits.back()) {
        case 'K': case 'k': unit = uint64_t{1} << 10; break;
        case 'M': case 'm': unit = uint64_t{1} << 20; break;
        case 'G': case 'g': unit = uint64_t{1} << 30; break;
        default: break;
      }
      // Only a recognised suffix is cut off. Any other trailing letter stays in digits and is
      // refused below, as is a lone "K", which leaves digits empty.
      if (unit != 1) digits.pop_back();
    }
    const bool number = !digits.empty() && digits.size() <= 12 &&
                        digits.find_first_not_of("0123456789") == std::string::npos;
    if (!number) {
      throw ToolError("the size limit " + QuoteName(size) +
                          " is not a number of bytes (like 65536, 512K, 2M or none)",
                      ToolError::kUsage);
    }
    bytes = std::stoull(digits) * unit;
  }
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  Check(OrvDirSetSizeLimit(directory.context(), name.c_str(), bytes),
        "cannot set the size limit of object " + QuoteName(name));
}

}  // namespace orvreg
