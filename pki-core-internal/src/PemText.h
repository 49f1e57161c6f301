// The page's certificate text reduced to its Base64: white space dropped, then everything up to
// the last PEM begin line and from the next end line on. Text without armour stays as it is.
#pragma once

#include <string>

std::string stripPemArmour(std::string text);
