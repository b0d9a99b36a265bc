// A missing tree folder is refused before the directory client would create one.
#include "cli/directory_session.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/tool_error.h"

namespace orvreg {

DirectorySession::DirectorySession(const std::string &tree, Existing existing) : tree_(tree) {
  // A directory server's tree is there or not by the server's word, given
  // when the context is made; only a folder can be looked at first.
  // Anything with a URL's scheme (two letters or more and a colon) is the
  // directory client's to serve or refuse; a folder is looked at here.
  const size_t colon = tree.find(':');
  const bool server = colon != std::string::npos && colon >= 2 &&
                      std::isalpha(static_cast<unsigned char>(tree[0])) != 0;
  networked_ = server;
  if (existing == Existing::kRequired && tree != ORVDIR_MEMORY_TREE && !server) {
    std::error_code ec;
    if (!std::filesystem::is_directory(tree, ec)) {
      throw ToolError("no directory tree at " + tree + " (create one with: orvreg --tree " +
                      tree + " init)");
    }
  }
  // Only init may make a tree: any other command on a folder or a base DN
  // that holds none fails and writes nothing there.
  const int32_t rc = existing == Existing::kCreate ? OrvDirCreateContext(tree.c_str(), &context_)
                                                   : OrvDirOpenContext(tree.c_str(), &context_);
  if (rc == ORVDIR_ERR_NO_SUCH_TREE) {
    throw ToolError("no directory tree at " + tree + " (create one with: orvreg --tree " + tree +
                    " init)");
  }
  if (rc != ORVDIR_OK) throw ToolError::FromCode("cannot open the tree " + tree, rc);
}

DirectorySession::~DirectorySession() {
  if (context_ != 0) (void)OrvDirFreeContext(context_);
}

}  // namespace orvreg
