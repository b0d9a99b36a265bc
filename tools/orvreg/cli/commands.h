// commands.h - what each orvreg command does, once its arguments are parsed.
//
// Every command reads the options it needs, writes its result to out and
// throws ToolError when it cannot do its work; none of them prints errors
// or exits by itself.
#ifndef ORVREG_COMMANDS_H
#define ORVREG_COMMANDS_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvreg {

struct ToolOptions {
  std::string tree;    // --tree, else $ORVREG_TREE, else ./orvtree
  std::string object;  // --object; empty when not given
  std::ostream *notes = nullptr;  // where a command says what it did beside its work (stderr)
};

// Where a value's bytes come from: exactly one of the three.
struct DataSource {
  std::optional<std::string> text;
  std::optional<std::string> hex;
  std::optional<std::string> file;
};

// kFields: "type=T length=L" and the data as text="..." when every byte is
// printable, else as data=HEX; kHex always data=HEX; kText the bare text;
// kRaw the bytes alone.
enum class GetFormat { kFields, kHex, kText, kRaw };

// The --object of a command that works on a registry; a usage error when
// none was given.
const std::string &RequireObject(const ToolOptions &options);

// Directory.
void RunInit(const ToolOptions &options, std::ostream &out);
// With registry, an existing class gets the registry streams it lacks.
void RunClassCreate(const ToolOptions &options, const std::string &name, bool registry);
// Adds the registry streams to a class; a class that has them is left alone.
void RunClassAddRegistry(const ToolOptions &options, const std::string &name);
void RunObjectCreate(const ToolOptions &options, const std::string &name,
                     const std::string &class_name);
void RunObjectList(const ToolOptions &options, std::ostream &out);
void RunObjectRemove(const ToolOptions &options, const std::string &name);
void RunObjectReadOnly(const ToolOptions &options, const std::string &name, bool read_only);
// SIZE: bytes, or a number with K, M or G; "none" or 0 lifts the limit.
void RunObjectLimit(const ToolOptions &options, const std::string &name, const std::string &size);
// The directory client's LDAP schema, as LDIF for an OpenLDAP cn=config.
void RunLdapSchema(std::ostream &out);
// The server's access rules for the registry trees at base, as LDIF that
// adds them to database's olcAccess in front of its own rules.
void RunLdapAccess(const std::string &base, const std::string &database, std::ostream &out);

// Machines (LDAP trees). Create prints the new identity's bind DN.
void RunMachineCreate(const ToolOptions &options, const std::string &name,
                      const std::string &password_file, std::ostream &out);
void RunMachineGrant(const ToolOptions &options, const std::string &name,
                     const std::string &object);
// One line per identity: its name, then the objects granted to it, tab
// separated, names as object_names.h prints them.
void RunMachineList(const ToolOptions &options, std::ostream &out);
void RunMachineRevoke(const ToolOptions &options, const std::string &name,
                      const std::string &object);
// Takes the machine off every object's grantees, then removes it.
void RunMachineRemove(const ToolOptions &options, const std::string &name);
void RunMachinePasswd(const ToolOptions &options, const std::string &name,
                      const std::string &password_file);

// Locks (--object's registry). Show prints one line per held stream: its
// holder and whether it is alive, dead or unknown. Unlock removes the lock
// of dead holders (the tree's administrator only); a live holder is status
// kInUse.
void RunLockShow(const ToolOptions &options, std::ostream &out);
void RunUnlock(const ToolOptions &options, std::ostream &out);

// Registry.
void RunKeys(const ToolOptions &options, bool quoted, std::ostream &out);
void RunValues(const ToolOptions &options, const std::string &key, std::ostream &out);
void RunGet(const ToolOptions &options, const std::string &key, const std::string &value,
            GetFormat format, bool multi_value, std::ostream &out);
void RunSet(const ToolOptions &options, const std::string &key, const std::string &value,
            int type, const DataSource &source, bool multi_value);
void RunCreateKey(const ToolOptions &options, const std::string &key);
void RunDeleteKey(const ToolOptions &options, const std::string &key);
void RunDeleteValue(const ToolOptions &options, const std::string &key, const std::string &value,
                    bool multi_value);
void RunMultiGet(const ToolOptions &options, const std::string &key, const std::string &value,
                 std::ostream &out);
void RunMultiSet(const ToolOptions &options, const std::string &key, const std::string &value,
                 int type, const std::vector<std::string> &data, bool hex);
void RunZero(const ToolOptions &options);
void RunExport(const ToolOptions &options, const std::string &file, std::ostream &out);
void RunImport(const ToolOptions &options, const std::string &file, bool merge,
               std::ostream &out);

// Streams.
void RunRebuildIndex(const ToolOptions &options, std::ostream &out);
// Returns the exit status: 0 sound, 1 faults found; another program holding
// the registry throws with status kInUse.
int RunCheck(const ToolOptions &options, std::ostream &out);
void RunDump(const ToolOptions &options, bool data, bool index, std::ostream &out);

}  // namespace orvreg

#endif  // ORVREG_COMMANDS_H
