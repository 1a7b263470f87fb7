# The builds of the test command, for the scripts that reuse them (sourced).
#   configure plain|asan|tsan|windows   configures that build; prints its directory
configure() {
  local dir args
  case $1 in
    plain) dir=build args=(-DVANTREL_SHELL=ON) ;;
    asan) dir=build-asan args=(-DVANTREL_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug
      -DVANTREL_SANITIZE=address,undefined) ;;
    tsan) dir=build-tsan args=(-DVANTREL_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug
      -DVANTREL_SANITIZE=thread) ;;
    # The core for Windows, with the libraries of scripts/windows_deps.sh.
    windows) dir=build-windows args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
      -DVANTREL_SHELL=OFF -DBUILD_TESTING=ON) ;;
    *) echo "unknown build $1" >&2; return 1 ;;
  esac
  cmake -S . -B "$dir" -G Ninja -DVANTREL_WERROR=ON "${args[@]}" >/dev/null
  echo "$dir"
}
