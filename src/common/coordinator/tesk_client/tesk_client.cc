/*
 * Puts a client together around one shared stub: NewClient initialises the stub first and builds
 * the client only on success, after which the client, its kv and its watcher work through that
 * same stub.
 */
#include "common/coordinator/tesk_client/tesk_client.h"

#include <utility>

#include "common/coordinator/tesk_client/tesk_kv.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"
#include "common/coordinator/tesk_client/tesk_watch.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

TeskClient::TeskClient(std::shared_ptr<TeskServiceStub> stub) : stub_(std::move(stub)) {
  kv = std::make_unique<TeskKV>(stub_);
  watcher = std::make_unique<TeskWatch>(stub_);
}

TeskClient::~TeskClient() {
  TESK_LOG(indexclient_logger, info) << "Destroy TeskClient Instance!";
  // Explicit, because dropping stub_ need not end the stub: operations still in flight hold it
  // too. It runs before the inherited kv and watcher are destroyed, as base members outlive this
  // body.
  stub_->Shutdown();
}

std::shared_ptr<Election> TeskClient::NewElection(const std::string&, int64_t) { return nullptr; }

int TeskClient::Completion(int max) { return stub_->Completion(max); }

std::shared_ptr<Client> NewClient(const ClientConf& conf) {
  auto stub = std::make_shared<TeskServiceStub>();
  const common::Error error = stub->Init(conf.endpoints);
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error)
        << "fail to init stub, error=" << error.Code() << " , message="
        << logger::Outside(error.Message());
    return nullptr;
  }
  return std::make_shared<TeskClient>(std::move(stub));
}

}  // namespace plimb::tesk::common::coordinator::teskclient
