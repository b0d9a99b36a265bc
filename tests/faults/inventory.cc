// inventory.cc - every value record of a registry, read through one tree
// (the suite gives it a single provider's URL, to see what that provider
// holds).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "orvfault.h"
#include "tkorv.h"

namespace orvfault {

namespace {

// Keeps each record on one line with exactly two bare tabs, so that the line can be split before
// its fields are unescaped. The backslash is escaped too, or the reader could not tell a stored
// backslash from an escape. The length is given, so data may hold NUL bytes: the bytes 41 0a 00
// come out as A\n\x00.
std::string Escape(const void *data, size_t length) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      // An unsigned char never needs more than two hex digits, so the four characters and the
      // terminator fill hex exactly.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Escape(const char *text) { return Escape(text, std::strlen(text)); }

}  // namespace

int RunInventory(const std::string &tree, const std::string &object, int wait_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  ORVDIR_CONTEXT context = 0;
  TKORV_HANDLE handle = nullptr;
  int32_t rc = 0;
  int failures = 0;
  int refusals = 0;
  // A holder that died leaves its lock until a contender may take it over,
  // and the contender is this context: it stays while the registry is
  // refused. Anything else is given three tries, each with a new context.
  for (;;) {
    if (context == 0) {
      rc = OrvDirCreateContext(tree.c_str(), &context);
      if (rc != ORVDIR_OK) {
        // Zero is the mark for "no context": the next round creates one, and the exit below has
        // nothing to free.
        context = 0;
        std::fprintf(stderr, "inventory: OrvDirCreateContext returned %d\n", rc);
      }
    }
    if (context != 0) {
      rc = TKORVOpen(context, object.c_str(), &handle, 0);
      if (rc == TKORV_OK) break;
      if (rc == TKORV_ERR_STREAM_REFUSED) {
        ++refusals;
      } else {
        std::fprintf(stderr, "inventory: TKORVOpen returned %d\n", rc);
        OrvDirFreeContext(context);
        context = 0;
      }
    }
    const bool late = std::chrono::steady_clock::now() >= deadline;
    // A refusal does not touch failures, so being refused never uses up a try; only the deadline
    // ends that wait. With a wait of 0 seconds the first refusal already returns 3.
    if ((rc != TKORV_ERR_STREAM_REFUSED && ++failures == 3) || late) {
      if (refusals > 0) {
        std::fprintf(stderr, "inventory: TKORVOpen refused %d times in %d s (another holder)\n",
                     refusals, wait_seconds);
      }
      if (context != 0) OrvDirFreeContext(context);
      return rc == TKORV_ERR_STREAM_REFUSED ? 3 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (refusals > 0) {
    std::fprintf(stderr, "inventory: opened after %d refusals (another holder)\n", refusals);
  }

  int status = 0;
  KeyListNode *keys = nullptr;
  rc = TKORVEnumKeys(handle, &keys);
  if (rc != TKORV_OK) {
    std::fprintf(stderr, "inventory: TKORVEnumKeys returned %d\n", rc);
    status = 1;
  }
  for (KeyListNode *key = keys; status == 0 && key != nullptr; key = key->next) {
    ValueInfoNode *values = nullptr;
    rc = TKORVEnumValues(handle, key->name, &values);
    if (rc != TKORV_OK) {
      std::fprintf(stderr, "inventory: TKORVEnumValues(%s) returned %d\n", key->name, rc);
      status = 1;
      break;
    }
    for (ValueInfoNode *v = values; v != nullptr; v = v->next) {
      std::printf("%s\t%s\t%s\n", Escape(key->name).c_str(), Escape(v->name).c_str(),
                  Escape(v->data, v->length).c_str());
    }
    // Freed after each key, once its names and data have been printed.
    TKORVFreeEnumValues(values);
  }
  TKORVFreeEnumKeys(keys);
  // The handle was opened on the context, so it is closed first. A failing close is reported but
  // leaves the status alone: the values have been read by then.
  rc = TKORVClose(handle);
  if (rc != TKORV_OK) std::fprintf(stderr, "inventory: TKORVClose returned %d\n", rc);
  OrvDirFreeContext(context);
  // Output is buffered, so a full disk may show only here; without this check a cut inventory
  // would pass for a whole one.
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

}  // namespace orvfault
