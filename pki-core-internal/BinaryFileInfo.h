// BinaryFileInfo: one binary file of a token (a data object of the plug-in's application) as the
// device lists it: its name and whether it is private. Ordered by name, so a set holds each name
// once; devices and the core's binary-file operations hand it out.
#pragma once

#include <string>

struct BinaryFileInfo {
    std::string name;
    bool isPrivate = false;

    bool operator<(const BinaryFileInfo& other) const { return name < other.name; }
};
