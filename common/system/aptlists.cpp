#include "common/system/aptlists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/fd.h"
#include "common/system/files.h"
#include "common/system/readfile.h"
#include "common/system/walk.h"

namespace kdr::sys {
namespace {

// What a release file says of one file of its release.
struct Listed {
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex; empty when the release file names none
};

struct Release {
  std::string file;    // its name in the lists directory
  std::string prefix;  // what every file of the release is named with first
  std::string damage;  // why the release file itself is broken; empty when whole
  std::map<std::string, Listed> files;  // by name in the lists directory
};

// Endings of the compressed forms apt fetches, and keeps with Acquire::GzipIndexes.
constexpr std::string_view compressedEndings[] = {".gz", ".xz", ".bz2", ".lzma", ".lz4", ".zst"};

// How a reason names the release file.
std::string sourceOf(const std::string& releaseFile) {
  return releaseFile.ends_with("InRelease") ? "its InRelease" : "its Release file";
}

bool compressed(std::string_view name) {
  for (std::string_view end : compressedEndings) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

// The lines of a release file's SHA256 (or other hash) field: " <hash> <size> <path>".
void readHashLines(std::string_view field, std::string_view body, bool keepHash, const std::string& prefix,
                   std::map<std::string, Listed>& out) {
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(field) || !trimSpace(line.substr(field.size())).empty()) continue;
    // The field's value: the indented lines that follow.
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
      end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view entry = trimSpace(body.substr(at, end - at));
      at = end + 1;
      std::size_t sp1 = entry.find_first_of(" \t");
      if (sp1 == std::string_view::npos) continue;
      std::string_view hash = entry.substr(0, sp1);
      std::string_view rest = trimSpace(entry.substr(sp1));
      std::size_t sp2 = rest.find_first_of(" \t");
      if (sp2 == std::string_view::npos) continue;
      std::string_view sizeText = rest.substr(0, sp2);
      std::string_view path = trimSpace(rest.substr(sp2));
      std::uint64_t size = 0;
      auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size);
      if (ec != std::errc() || p != sizeText.data() + sizeText.size() || path.empty()) continue;
      Listed& l = out[prefix + listFileName(path)];
      l.size = size;
      if (keepHash) {
        l.sha256.clear();
        for (char c : hash) l.sha256 += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      }
    }
    return;
  }
}

// The signed text of an InRelease; empty, with `damage` set, when it is not whole.
std::string_view signedText(std::string_view text, std::string& damage) {
  constexpr std::string_view begin = "-----BEGIN PGP SIGNED MESSAGE-----\n";
  constexpr std::string_view signature = "\n-----BEGIN PGP SIGNATURE-----\n";
  constexpr std::string_view end = "-----END PGP SIGNATURE-----";
  if (text.empty()) {
    damage = "empty";
    return {};
  }
  std::size_t sig = text.find(signature);
  if (!text.starts_with(begin) || sig == std::string_view::npos || !trimSpace(text).ends_with(end)) {
    damage = fmt::format("cut short or garbled at {} bytes: no whole signed text", text.size());
    return {};
  }
  // The armour headers end at the first empty line.
  std::size_t body = text.find("\n\n");
  if (body == std::string_view::npos || body > sig) {
    damage = "garbled: no signed text";
    return {};
  }
  return text.substr(body + 2, sig - body - 1);
}

Result<Release> readRelease(const std::string& dir, const std::string& file, bool inRelease) {
  Release r;
  r.file = file;
  r.prefix = file.substr(0, file.size() - (inRelease ? 9 : 7));  // "InRelease", "Release"
  auto entry = readEntry(dir + "/" + file);
  if (!entry) return fail(entry.error());
  std::string_view body = entry->content;
  if (inRelease) {
    body = signedText(entry->content, r.damage);
  } else if (body.empty()) {
    r.damage = "empty";
  }
  if (!r.damage.empty()) return r;
  // Sizes from every hash field, digests from SHA256 alone.
  for (std::string_view field : {"MD5Sum:", "SHA1:", "SHA512:"}) readHashLines(field, body, false, r.prefix, r.files);
  readHashLines("SHA256:", body, true, r.prefix, r.files);
  return r;
}

// The SHA-256 of the open file `fd`, read from its start; `path` names it in errors.
Result<std::string> sha256Of(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(Error::New("sha256: digest failed"));
  std::string buf(1 << 16, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return fail(Error::New("sha256: digest failed"));
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Why the index `name` does not match `want`; empty when it does.
Result<std::string> mismatch(int dir, const std::string& path, const std::string& name, const struct stat& st,
                             const Listed& want, const std::string& releaseFile) {
  const std::string source = sourceOf(releaseFile);
  auto got = static_cast<std::uint64_t>(st.st_size);
  if (got == 0 && want.size > 0) return fmt::format("empty, where {} says {} bytes", source, want.size);
  if (got < want.size) return fmt::format("cut short: {} of the {} bytes {} says", got, want.size, source);
  if (got != want.size) return fmt::format("{} bytes, where {} says {}", got, source, want.size);
  if (want.sha256.empty()) return std::string();
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(pathError("open", path, errno));
  auto digest = sha256Of(fd.get(), path);
  if (!digest) return fail(digest.error());
  if (*digest != want.sha256) return fmt::format("its SHA-256 differs from the one {} says", source);
  return std::string();
}

}  // namespace

std::string listFileName(std::string_view path) {
  // apt's URItoFileName: these characters, and whatever is no printable ASCII, as %xx.
  constexpr std::string_view bad = "\\|{}[]<>\"^~_=!@#$%^&*";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/') {
      out += '_';
    } else if (bad.find(ch) != std::string_view::npos || c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::vector<BrokenList>> brokenLists(const std::string& dir) {
  // The directory itself, through the walk that tells whether only root can write it.
  auto at = openParent(dir + "/lock");
  if (!at) {
    const Errno* code = as<Errno>(at.error());
    if (code && code->code == ENOENT) return std::vector<BrokenList>();
    return fail(errorf("looking at the package lists: {}", at.error()));
  }
  if (!at->trusted) return std::vector<BrokenList>();
  const int dfd = at->dir.get();
  std::map<std::string, struct stat> files;  // every regular file, by name
  {
    int listing = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
      if (listing >= 0) ::close(listing);
      return fail(errorf("looking at the package lists: {}", pathError("open", dir, errno)));
    }
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = st;
    }
    ::closedir(d);
  }

  std::vector<Release> releases;
  for (const auto& [name, st] : files) {
    bool inRelease = name.ends_with("_InRelease");
    // A Release file counts where no InRelease of the same release stands beside it.
    bool plain = name.ends_with("_Release") && !files.contains(name.substr(0, name.size() - 7) + "InRelease");
    if (!inRelease && !plain) continue;
    auto r = readRelease(dir, name, inRelease);
    if (!r) return fail(errorf("looking at the package lists: {}", r.error()));
    releases.push_back(std::move(*r));
  }

  std::vector<BrokenList> out;
  for (const Release& r : releases) {
    if (!r.damage.empty()) out.push_back({r.file, r.damage, true});
  }
  for (const auto& [name, st] : files) {
    if (name.ends_with("_InRelease") || name.ends_with("_Release") || name.ends_with("_Release.gpg")) continue;
    // The release whose name, without "InRelease", the file's name starts with; the longest,
    // where one release lies below another's directory. apt writes "_" for "/" alone.
    const Release* r = nullptr;
    for (const Release& candidate : releases) {
      if (name.starts_with(candidate.prefix) && (!r || candidate.prefix.size() > r->prefix.size())) r = &candidate;
    }
    if (!r) continue;
    const std::string source = sourceOf(r->file);
    if (!r->damage.empty()) {
      out.push_back({name, fmt::format("{} is broken", source), true});
      continue;
    }
    auto listed = r->files.find(name);
    if (listed == r->files.end()) {
      // apt keeps every index under its own name (also one it fetched by hash), but
      // decompressed, or recompressed, where the release file may name only the forms on the
      // server. A compressed file is never empty.
      if (compressed(name) && st.st_size == 0) {
        out.push_back({name, "empty, where a compressed list never is", true});
      } else {
        out.push_back({name, fmt::format("{} says nothing to check it against", source), false});
      }
      continue;
    }
    auto why = mismatch(dfd, dir + "/" + name, name, st, listed->second, r->file);
    if (!why) return fail(errorf("looking at the package lists: {}", why.error()));
    if (!why->empty()) out.push_back({name, *why, true});
  }
  return out;
}

}  // namespace kdr::sys
