#include "common/coordinator/client_factory.h"

#include <map>
#include <mutex>
#include <utility>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/tesk_client/tesk_client.h"

namespace plimb::tesk::common::coordinator {
namespace {

struct FactoryTable {
  std::mutex mutex;  // guards rows (written only by the test seam)
  std::map<std::string, ClientFactory> rows;
};

// One row per back end compiled into the library, by the name Builder is
// given: "etcd" (etcd::NewClient) and "tesk" (teskclient::NewClient), each
// added here with its back end.
std::map<std::string, ClientFactory> BuiltInRows() {
  std::map<std::string, ClientFactory> rows;
  rows.emplace("etcd", etcd::NewClient);
  rows.emplace("tesk", teskclient::NewClient);
  return rows;
}

// Built once per process on first use and never destroyed, so a client can
// still be built while static objects are being torn down.
FactoryTable& Table() {
  static FactoryTable* const table = new FactoryTable{{}, BuiltInRows()};
  return *table;
}

}  // namespace

ClientFactory FindClientFactory(const std::string& type) {
  FactoryTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto row = table.rows.find(type);
  return row == table.rows.end() ? ClientFactory() : row->second;
}

ClientFactory SetClientFactoryForTesting(const std::string& type, ClientFactory factory) {
  FactoryTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  ClientFactory previous;
  auto row = table.rows.find(type);
  if (row != table.rows.end()) {
    previous = std::move(row->second);
    table.rows.erase(row);
  }
  if (factory) table.rows.emplace(type, std::move(factory));
  return previous;
}

}  // namespace plimb::tesk::common::coordinator
