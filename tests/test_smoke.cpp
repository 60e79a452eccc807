/*
 * Checks the reported ABI value and that small rigs of versions 2 and 3 validate with status 0.
 */
#include <gtest/gtest.h>
#include "zoravel.h"
#include "rig_writer.h"
TEST(Smoke, AbiAndValidate) {
  EXPECT_EQ(zrv_abi(), 0x20002u);
  for (uint32_t v : {2u, 3u}) {
    zkit::Blob b = zkit::write(zkit::small_rig(v));
    EXPECT_EQ(zrv_validate(b.data(), b.size()), 0) << v;
  }
}
