/*
 * Keeps a process-wide, mutex-guarded list of format names in which a name's position gives its
 * identifier, and derives MIME types from names without touching that list.
 */
#include "platform/base/clipformats.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace {
constexpr uint32_t kFirstFormat = 0xC000;
std::mutex g_lock;
// Entries are only appended; removing or reordering one would change identifiers already handed
// out.
std::vector<std::string> g_names;  // index i holds format kFirstFormat + i

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

uint32_t RegisterClipboardFormat(const std::string& name) {
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  const std::string key = Lower(name);
  // A match in other letter case returns the existing identifier, and the first spelling stays
  // stored.
  for (size_t i = 0; i < g_names.size(); ++i)
    if (Lower(g_names[i]) == key) return kFirstFormat + static_cast<uint32_t>(i);
  // The platform's atom table ends at 0xFFFF.
  if (g_names.size() >= 0x10000 - kFirstFormat) return 0;
  g_names.push_back(name);
  return kFirstFormat + static_cast<uint32_t>(g_names.size() - 1);
}

std::string GetClipboardFormatName(uint32_t id) {
  std::lock_guard<std::mutex> g(g_lock);
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller
  // identifiers.
  if (id < kFirstFormat || id - kFirstFormat >= g_names.size()) return std::string();
  return g_names[id - kFirstFormat];
}

std::string ClipboardFormatMimeType(const std::string& name) {
  std::string out = "application/x-";
  for (char c : name) out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
