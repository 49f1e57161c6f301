// Builds the test programs' shared precompiled header; gtest_main gives it its main.
