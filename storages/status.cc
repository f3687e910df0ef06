#include "storages/status.h"

namespace storages {

Status Status::Prefixed(std::string_view context) const {
  if (ok()) return *this;
  std::string msg(context);
  msg += ": ";
  msg += message_;
  return Status(code_, msg, reason_);
}

Status Status::Noted(std::string_view note) const {
  if (ok()) return *this;
  std::string msg = message_;
  msg += " (";
  msg += note;
  msg += ")";
  return Status(code_, msg, reason_);
}

}  // namespace storages
