#include "MockLibp11.h"

MockLibp11::MockLibp11() = default;
MockLibp11::~MockLibp11() = default;
