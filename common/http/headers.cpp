/*
 * Keeps header fields as an ordered list of name and value pairs in which a name may repeat.
 * Lookups and removals share one comparison that ignores case, so Content-Length and
 * content-length are the same field.
 */
#include <algorithm>
#include <strings.h>

#include "common/http/http.h"

namespace kdr::http {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Headers::add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing first drops every duplicate; the new field then goes to the end of the list, not to
  // the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return sameName(f.first, name); });
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (sameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace kdr::http
