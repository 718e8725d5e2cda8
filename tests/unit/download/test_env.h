// Sets a variable of the process environment for the code under test and its
// children. setenv keeps its own copies where a memory checker counts them as
// possibly lost; these assignments stay reachable for the life of the test.
#pragma once

#include <cstdlib>
#include <list>
#include <string>

inline void set_env(const std::string &name, const std::string &value) {
    static std::list<std::string> &kept = *new std::list<std::string>;
    kept.push_back(name + "=" + value);
    putenv(kept.back().data());
}
