/*
 * Holds the out-of-line constructor, destructor and single NiceMock instantiation that
 * MockLibp11.h declares.
 */
#include "MockLibp11.h"

MockLibp11::MockLibp11() = default;
MockLibp11::~MockLibp11() = default;

template class testing::NiceMock<MockLibp11>;
