# Sourced by run.sh and test.sh: the CMake settings of the normal build.
# run.sh builds with the same compile options as test.sh's normal build, so
# after a test run it takes its objects from the compiler cache.
#
# Line tables only: test failures and crash reports need file and line, not
# variables, and full debug information in every linked test program would
# take many GB of disk. Relative relocations packed: the sanitizers' per-check
# data otherwise takes tens of MB of relocations in every test program.
# Each library compiled as one source (ZD_UNITY): about half the compile time.
normal_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,pack-relative-relocs" -DZD_UNITY=ON)
