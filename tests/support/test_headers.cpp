// The program whose build reads GoogleTest's header once for every test
// program (see CMakeLists.txt); it has no tests of its own.
