// directory_session.h - a directory context for the tool's one tree.
#ifndef ORVREG_DIRECTORY_SESSION_H
#define ORVREG_DIRECTORY_SESSION_H

#include <string>

#include "orvdir.h"

namespace orvreg {

// Holds a directory context until destruction. OrvDirCreateContext makes a
// tree that is missing (a folder, an LDAP base's containers), so only init
// uses it; every other command asks for an existing tree (OrvDirOpenContext):
// a mistyped --tree then fails instead of quietly making an empty tree.
class DirectorySession {
 public:
  enum class Existing { kRequired, kCreate };

  // Throws ToolError when the tree is missing (kRequired) or the client
  // refuses it.
  DirectorySession(const std::string &tree, Existing existing);
  ~DirectorySession();

  DirectorySession(const DirectorySession &) = delete;
  DirectorySession &operator=(const DirectorySession &) = delete;

  ORVDIR_CONTEXT context() const { return context_; }
  const std::string &tree() const { return tree_; }
  // A directory server's tree (an LDAP URL): its streams are read as one
  // commit of theirs, with no lock and no write.
  bool networked() const { return networked_; }

 private:
  std::string tree_;
  bool networked_ = false;
  ORVDIR_CONTEXT context_ = 0;
};

}  // namespace orvreg

#endif  // ORVREG_DIRECTORY_SESSION_H
