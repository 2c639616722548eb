// kx_local_cluster: a local cluster for the demo, built from the test fakes:
// one key-value master and one index server on 127.0.0.1 (ephemeral ports),
// serving the native back end's protocol until SIGINT or SIGTERM.
//
// The index server starts with the records of one block volume, "vol-demo"
// (its uuid record and its metadata), as a cluster would hold them. When the
// cluster serves, one line "masters <ip:port,...>" goes to standard output;
// progress goes to standard error.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "blk/proto/blk_meta.pb.h"
#include "fakes/fake_cluster.h"

namespace {

constexpr char kVolume[] = "vol-demo";
constexpr char kVolumeUuid[] = "6f1c2a9e-5d4b-4c3a-9e8f-0a1b2c3d4e5f";

void StoreVolume(plimb::tesk::fakes::FakeKvStore& store) {
  blkmetapb::ImageUuid uuid;
  uuid.set_uuid(kVolumeUuid);
  store.Put(std::string("/tesk/index/block//block_dir/") + kVolume, uuid.SerializeAsString());
  blkmetapb::ImageMeta meta;
  meta.set_name(kVolume);
  meta.set_uuid(kVolumeUuid);
  meta.set_sector_size(4096);
  meta.set_image_size(int64_t{10} << 30);
  meta.set_iops(8000);
  meta.set_bandwidth(200);
  store.Put(std::string("/tesk/index/block//block_md/") + kVolumeUuid, meta.SerializeAsString());
}

}  // namespace

int main() {
  // Every thread started from here on inherits the blocked signals, so only
  // sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  plimb::tesk::fakes::FakeCluster cluster;
  if (cluster.Start() != 0) {
    std::fprintf(stderr, "kx_local_cluster: the cluster did not start\n");
    return 1;
  }
  StoreVolume(cluster.index_server(0).kv().store());
  std::fprintf(stderr,
               "kx_local_cluster: key-value master %s (leader), index server %s holding slots "
               "0-3, volume %s stored\n",
               cluster.master(0).address().c_str(), cluster.index_server(0).address().c_str(),
               kVolume);
  std::printf("masters %s\n", cluster.MasterAddressList().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::fprintf(stderr, "kx_local_cluster: stopping\n");
  return 0;
}
