// The page values of getDeviceInfo's record kinds, built from device records without a token:
// which candidates share a bit with a mask, and how software and hardware are told apart.
#include "plugin1/DeviceInfoObjects.h"

#include "PageFixture.h"

namespace {

using Mechanisms = Pkcs11DeviceBase::Mechanisms;

}  // namespace

// Only 1 and 16 come back as formats, in ascending order: the mask 16|2 yields [16], so bit 2 is
// no format however it is set.
TEST(DeviceInfoObjectsTest, FormatsListOneThenSixteen) {
    EXPECT_EQ(describe(plugin1::formatsList(1)), "[1]");
    EXPECT_EQ(describe(plugin1::formatsList(1 | 16)), "[1,16]");
    EXPECT_EQ(describe(plugin1::formatsList(16 | 2)), "[16]");
}

// A hash candidate counts when it shares any bit with a mask, so 48 matches both 16 and 32. A
// hardware hash must share a bit with both the supported and the hardware mask, and it is then
// listed under software as well.
TEST(DeviceInfoObjectsTest, HashesShareBitsAndHardwareOnesAreListedTwice) {
    Mechanisms m;
    // SHA-1 only: SHA-384 (48) shares its bit.
    m.hashSupported = 16;
    EXPECT_EQ(describe(plugin1::mechanismsObject(m)["hash"]), "{hardware:[],software:[16,48]}");
    // 48 is supported through 32 and in the hardware mask through 16.
    m.hashSupported = 1 | 2 | 32;
    m.hashHardware = 2 | 16;
    EXPECT_EQ(describe(plugin1::mechanismsObject(m)["hash"]),
              "{hardware:[2,48],software:[1,2,32,48]}");
}

// Unlike hashes, a signature algorithm sits in exactly one list: 2 and 4 are hardware, so software
// keeps only 1 and 16384.
TEST(DeviceInfoObjectsTest, SignatureAlgorithmsAreEitherHardwareOrSoftware) {
    Mechanisms m;
    m.signSupported = 1 | 2 | 4 | 16384;
    m.signHardware = 2 | 4;
    EXPECT_EQ(describe(plugin1::mechanismsObject(m)["sign"]),
              "{hardware:[2,4],software:[1,16384]}");
    // algorithmsList takes supported signature bits whatever the hardware mask says, but leaves
    // out 16384; 8 appears as soon as it is supported.
    EXPECT_EQ(describe(plugin1::algorithmsList(m)), "[1,2,4]");
    m.signSupported |= 8;
    EXPECT_EQ(describe(plugin1::algorithmsList(m)), "[1,2,4,8]");
}

TEST(DeviceInfoObjectsTest, CiphersAndKeyExchange) {
    Mechanisms m;
    m.cipherSupported = 4 | 32;
    // Hardware bit 8 is not supported, so it is not listed, while 32 appears in both lists as
    // hashes do.
    m.cipherHardware = 32 | 8;
    m.keyExchangeSupported = 1 | 4;
    m.keyExchangeHardware = 4;
    const FB::VariantMap object = plugin1::mechanismsObject(m);
    EXPECT_EQ(describe(object.at("cipher")), "{hardware:[32],software:[4,32]}");
    EXPECT_EQ(describe(object.at("keyExchange")), "{hardware:[4],software:[1,4]}");
}

TEST(DeviceInfoObjectsTest, FeaturesAndPins) {
    Pkcs11DeviceBase::Features features;
    features.journal = true;
    // Interface bit 64 is not reported, so the mask 193 gives [1,128]; fields left unset come out
    // false or 0.
    features.interfaces = 1 | 64 | 128;
    features.bio = 1;
    EXPECT_EQ(describe(plugin1::featuresObject(features)),
              "{bio:1,confirmation:false,customPin:false,externalAuth:false,flashDrive:false,"
              "interfaces:[1,128],journal:true,pin2:false,rtc:false,sm:false,smType:0,"
              "vendorModelName:false,visualization:false}");
    Pkcs11DeviceBase::Pins pins;
    pins.isPinCached = true;
    pins.retriesLeft = 7;
    EXPECT_EQ(describe(plugin1::pinsObject(pins)),
              "{canAdminChangeUserPin:false,canUserChangeUserPin:false,isAdminPinDefault:false,"
              "isPinCached:true,isPinDefault:false,retriesLeft:7}");
}
