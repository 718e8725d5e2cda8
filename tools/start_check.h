// Why a program would not start: the library's child exits with execve's
// errno, a number that the program itself could also have chosen, so exec
// looks at the file itself to say what the number means.
#pragma once

#include <string>

namespace cli {

struct StartProblem {
    int err = 0;         // the errno that execve would give; 0 when none is foreseen
    std::string reason;  // "No such file or directory", "bad interpreter /bin/nosh: ..."
};

// The problem that starting program (a path, used as it stands) would meet.
StartProblem start_problem(const char *program);

}  // namespace cli
