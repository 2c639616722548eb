// The exported gateway functions: the key-value interface that the storage
// gateway process uses. Global namespace, C++ linkage (the gateway links the
// mangled names of these exact signatures).
//
// Every function returns 0 on success and 1 on failure and logs each failure
// on kc_logger; Kx_Close always returns 0. Exceptions never leave them: one is
// logged (on standard error while logging is not set up) and gives 1.
// Strings and arrays handed out are calloc'ed, zero-terminated copies that the
// caller owns and releases with free_one and free_list.
//
// Threads: every function runs on the caller's thread and blocks it until the
// back end has answered. Any thread may call any function at any time, also
// Kx_Open and Kx_Close while other calls run: each call holds its own
// reference to the client, so a client is destroyed only after the last call
// that uses it has returned.
#pragma once

#include <memory>

namespace plimb::tesk::common::coordinator {
class Client;
}  // namespace plimb::tesk::common::coordinator

// The open client; empty while the library is closed. Read and written only
// with std::atomic_load / std::atomic_store (and their kin).
extern std::shared_ptr<plimb::tesk::common::coordinator::Client> kx_kv_client_;

// Sets logging up (once per process), reads the configuration and builds the
// native client into kx_kv_client_, replacing (and releasing) the one open
// before. 1 when no client could be built, which leaves the library closed; 1
// without touching the handle when the configuration or log settings cannot
// be read, or when a value is outside what its option accepts (the record
// names the option, its section, the file, the value and the accepted
// range): among others timeout_ms (1 to 2147483647 ms), connect_timeout_ms
// (-1 to 2147483647 ms), and a km_addr_list
// none of whose entries can be a master's address (host:port, port 1 to
// 65535). Entries that can never work are named in a warning and skipped.
int Kx_Open();

// Empties kx_kv_client_. Always 0, also when the library is closed.
int Kx_Close();

// Stores `value` (null stores the empty value) under `key`.
// REQUIRES: key is a non-empty, zero-terminated string.
int Kx_PutKV(char* key, char* value);

// Reads the value of `key` into *value, a new string of the stored bytes up to
// the first zero byte. 1 when the key has no value (*value untouched); 1 with
// *value null when the buffer could not be allocated.
int Kx_GetKV(char* key, char** value);

// Deletes `key`; deleting an absent key succeeds.
int Kx_DeleteKV(char* key);

// Sets *exists to whether `key` has a value. 0 when the read succeeded.
int Kx_KeyExist(char* key, bool* exists);

// Deletes every key that begins with `prefix`.
int Kx_DeleteKVWithPrefix(char* prefix);

// Reads every key that begins with `prefix`: *count records, in the store's
// order, as two arrays of *count + 1 strings whose last entry is null. With no
// match, and after a failed allocation, *keys and *values are null and *count
// is 0; a failed read (or a call that fails before reading) writes none of
// them. Release both arrays with free_list.
int Kx_GetKVWithPrefix(char* prefix, char*** keys, char*** values, unsigned long* count);

// Reads the metadata record of block volume `volume` into *meta, a new string
// of its bytes up to the first zero byte.
int Kx_GetMetaByVolume(char* volume, char** meta);

// Reads the quality-of-service limits of block volume `volume`. A volume
// without limits gives 0 and 0; a limit above 2147483647 gives 2147483647.
int Kx_GetQosByVolume(char* volume, int* iops, int* bandwidth);

// Reads the sector size of block volume `volume`; 1 when the stored size lies
// outside 0..2147483647.
int Kx_GetSectorSizeByVolume(char* volume, int* sector_size);

// Releases a string handed out by the functions above; null is ignored.
void free_one(char* p);

// Releases list[0] .. list[count - 1] (null entries are skipped) and then the
// list; a null list releases nothing.
void free_list(char** list, int count);
