// The gateway process links the library by the mangled names of the gateway
// functions' exact signatures: check that libkx_kv.so exports them.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/kx_library.h"

namespace {

TEST(GatewayExportsTest, ExportsTheMangledNamesOfTheGatewaySignatures) {
  const std::map<std::string, char> symbols = plimb::tesk::testing::KxLibraryDynamicSymbols();
  ASSERT_FALSE(symbols.empty()) << "nm -D found no symbols in " << KX_LIBRARY_PATH;
  const char* const functions[] = {
      "_Z7Kx_Openv",                         // int Kx_Open()
      "_Z8Kx_Closev",                        // int Kx_Close()
      "_Z8Kx_PutKVPcS_",                     // int Kx_PutKV(char*, char*)
      "_Z8Kx_GetKVPcPS_",                    // int Kx_GetKV(char*, char**)
      "_Z11Kx_DeleteKVPc",                   // int Kx_DeleteKV(char*)
      "_Z11Kx_KeyExistPcPb",                 // int Kx_KeyExist(char*, bool*)
      "_Z21Kx_DeleteKVWithPrefixPc",         // int Kx_DeleteKVWithPrefix(char*)
      "_Z18Kx_GetKVWithPrefixPcPPS_S1_Pm",   // (char*, char***, char***, unsigned long*)
      "_Z18Kx_GetMetaByVolumePcPS_",         // int Kx_GetMetaByVolume(char*, char**)
      "_Z17Kx_GetQosByVolumePcPiS0_",        // int Kx_GetQosByVolume(char*, int*, int*)
      "_Z24Kx_GetSectorSizeByVolumePcPi",    // int Kx_GetSectorSizeByVolume(char*, int*)
      "_Z8free_onePc",                       // void free_one(char*)
      "_Z9free_listPPci",                    // void free_list(char**, int)
  };
  for (const char* name : functions) {
    auto symbol = symbols.find(name);
    ASSERT_NE(symbol, symbols.end()) << name;
    EXPECT_EQ(symbol->second, 'T') << name;
  }
  // The handle is a plain global object (a shared_ptr, zero-initialised).
  auto handle = symbols.find("kx_kv_client_");
  ASSERT_NE(handle, symbols.end());
  EXPECT_EQ(handle->second, 'B');
  // No unmangled twins.
  EXPECT_EQ(symbols.count("Kx_Open"), 0u);
  EXPECT_EQ(symbols.count("free_list"), 0u);
}

}  // namespace
