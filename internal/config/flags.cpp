#include "internal/config/flags.h"

#include "common/base/text.h"

namespace kdr::config {

const Error ErrHelp = Error::New("help requested");

void FlagSet::String(std::string* value, std::string name, std::string def, std::string usage) {
  *value = def;
  flags_.push_back(Flag{std::move(name), std::move(def), std::move(usage), value});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::failf(Error err) {
  diag_ << err.message() << "\n";
  PrintUsage();
  return err;
}

void FlagSet::PrintUsage() const {
  diag_ << "Usage of " << name_ << ":\n";
  for (const auto& f : flags_) {
    diag_ << "  --" << f.name << " string\n";
    diag_ << "        " << f.usage;
    if (!f.def.empty()) diag_ << " (default " << quote(f.def) << ")";
    diag_ << "\n";
  }
  diag_.flush();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf(Error::New("bad flag syntax: " + arg));
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        PrintUsage();
        return ErrHelp;
      }
      return failf(Error::New("unknown flag " + arg.substr(0, dashes) + name));
    }
    if (!hasValue) {
      // A string flag takes the next argument as its value, whatever it looks like.
      if (i + 1 >= args.size()) {
        return failf(Error::New("flag needs an argument: " + arg.substr(0, dashes) + name));
      }
      value = args[++i];
    }
    *f->value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kdr::config
