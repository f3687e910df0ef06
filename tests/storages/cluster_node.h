// A cluster node as a test writes it, for the tests of the topology's
// reading and of the choice of nodes.
#ifndef QUARN_TESTS_STORAGES_CLUSTER_NODE_H_
#define QUARN_TESTS_STORAGES_CLUSTER_NODE_H_

#include <cstdint>
#include <string>
#include <utility>

#include "storages/redis.h"

namespace quarn_test {

inline storages::ClusterNode Node(std::string id, std::string endpoint, uint16_t port,
                                  bool primary, std::string ip = "", std::string hostname = "") {
  storages::ClusterNode n;
  n.id = std::move(id);
  n.endpoint = std::move(endpoint);
  n.ip = std::move(ip);
  n.hostname = std::move(hostname);
  n.port = n.tls_port = port;
  n.primary = primary;
  return n;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_STORAGES_CLUSTER_NODE_H_
