/*
 * Holds the three mocks' out-of-line constructors and destructors, and compiles the crypto and
 * device NiceMock forms once.
 */
#include "support/MockCrypto.h"

MockCrypto::MockCrypto() = default;
MockCrypto::~MockCrypto() = default;

MockPinCache::MockPinCache() = default;
MockPinCache::~MockPinCache() = default;

MockDevice::MockDevice() = default;
MockDevice::~MockDevice() = default;

template class testing::NiceMock<MockCrypto>;
template class testing::NiceMock<MockDevice>;
