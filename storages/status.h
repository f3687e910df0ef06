// The one error value of quarn: every operation that can fail returns a
// Status beside its result, and no exception crosses a component boundary.
#ifndef QUARN_STORAGES_STATUS_H_
#define QUARN_STORAGES_STATUS_H_

#include <string>
#include <string_view>

namespace storages {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk,
    kIoError,          // a read, write or connect on a socket or file failed
    kTimeout,          // no answer in time
    kUnresolved,       // the host name has no address; trying again will not help
    kTls,              // TLS could not be agreed or a certificate was refused
    kClosed,           // the peer closed the connection
    kProtocol,         // the peer's bytes are not what the protocol allows
    kServerReply,      // the server answered with an error reply
    kBadReply,         // a reply of the right type whose text cannot be read
    kInvalidArgument,  // a value that cannot be used, such as unreadable text
    kInterrupted,      // stopped on the operator's request (a signal)
  };

  // What a server's error reply means, decided once where the reply is read
  // (storages/redis), so that no caller matches message text.
  enum class Reason {
    kNone,        // not a server reply, or one of no meaning of its own
    kBusy,        // BUSY: a script or function is running; it will answer later
    kLoading,     // LOADING: the data set is being loaded; it will answer later
    kRefused,     // the command itself is refused: NOPERM, unknown or disabled
    kKeyRefused,  // NOPERM for the key: the user's ACL key patterns leave it out
    kNoSuchKey,   // the key asked about does not exist
    kAuth,        // the credentials are refused: WRONGPASS, invalid password, NOAUTH
    kMoved,       // MOVED: the key's slot is served by another cluster node
    kAsk,         // ASK: the key's slot is being migrated to another node

    // CLUSTERDOWN: the cluster serves no keys until its slots are covered again.
    kClusterDown,
    // The peer answered in another protocol (HTTP): likely no Redis server.
    kNotRedis,
    // The server's connection limit (maxclients) is reached: it let the
    // connection in only to say so and close it.
    kMaxClients,
    // OBJECT IDLETIME under an LFU maxmemory-policy: the server tracks
    // access frequency instead, and OBJECT FREQ answers.
    kIdleNotTracked,
    // OBJECT FREQ under a policy other than LFU: OBJECT IDLETIME answers.
    kFreqNotTracked,
    // A CLUSTER command on a server that runs with cluster support off.
    kNoCluster,
    // MASTERDOWN: a replica told not to serve stale data
    // (replica-serve-stale-data no) whose link to its primary is down; it
    // will answer once the link is up.
    kMasterDown,
  };

  Status() = default;

  static Status OK() { return Status(); }
  static Status IoError(std::string_view msg) { return Status(Code::kIoError, msg); }
  static Status Timeout(std::string_view msg) { return Status(Code::kTimeout, msg); }
  static Status Unresolved(std::string_view msg) { return Status(Code::kUnresolved, msg); }
  static Status Tls(std::string_view msg) { return Status(Code::kTls, msg); }
  static Status Closed(std::string_view msg) { return Status(Code::kClosed, msg); }
  static Status Protocol(std::string_view msg, Reason reason = Reason::kNone) {
    return Status(Code::kProtocol, msg, reason);
  }
  static Status ServerReply(std::string_view msg, Reason reason = Reason::kNone) {
    return Status(Code::kServerReply, msg, reason);
  }
  static Status BadReply(std::string_view msg) { return Status(Code::kBadReply, msg); }
  static Status InvalidArgument(std::string_view msg) {
    return Status(Code::kInvalidArgument, msg);
  }
  static Status Interrupted() { return Status(Code::kInterrupted, "interrupted"); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool IsServerReply() const { return code_ == Code::kServerReply; }
  Reason reason() const { return reason_; }
  // A server that will answer once it has loaded its data, finished a
  // script or got its link to its primary back: worth asking again later.
  bool IsBusy() const {
    return reason_ == Reason::kBusy || reason_ == Reason::kLoading ||
           reason_ == Reason::kMasterDown;
  }
  // A failure after which asking again, on a new connection, can succeed.
  bool IsFault() const { return IsTransport() || IsBusy(); }
  // True when the connection the failure happened on cannot be used again:
  // the reply was lost, cut short or unreadable.
  bool IsTransport() const {
    return code_ == Code::kIoError || code_ == Code::kTimeout || code_ == Code::kClosed ||
           code_ == Code::kProtocol;
  }

  // The text shown to the user: the server's own message for an error reply,
  // the system's description for a failed connection or file operation.
  const std::string& ToString() const { return message_; }

  // The same failure with `context` and ": " in front of its message.
  Status Prefixed(std::string_view context) const;

  // The same failure with " (" + note + ")" after its message.
  Status Noted(std::string_view note) const;

 private:
  Status(Code code, std::string_view msg, Reason reason = Reason::kNone)
      : code_(code), reason_(reason), message_(msg) {}

  Code code_ = Code::kOk;
  Reason reason_ = Reason::kNone;
  std::string message_;
};

}  // namespace storages

#endif  // QUARN_STORAGES_STATUS_H_
