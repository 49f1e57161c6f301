// A GoogleMock Libp11Wrapper made from the same list of operations, for failures a real token
// cannot be made to show on demand.
#pragma once

#include <gmock/gmock.h>

#include "Libp11Wrapper.h"

class MockLibp11 : public Libp11Wrapper {
public:
    // Out of line (MockLibp11.cpp): most of a mock's compile time is in these two.
    MockLibp11();
    ~MockLibp11() override;

#define TV_MOCK_OPERATION(Result, Name, Parameters, Arguments) \
    MOCK_METHOD(Result, Name, Parameters, (const, override));
    TV_LIBP11_OPERATIONS(TV_MOCK_OPERATION)
#undef TV_MOCK_OPERATION
};

// Compiled once, in MockLibp11.cpp: the nice form's table names every mocked method.
extern template class testing::NiceMock<MockLibp11>;
