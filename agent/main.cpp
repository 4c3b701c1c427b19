// The login machine. It grows its work with the trading-platform layer; for now it
// only reports its version so that installers and the service can find it.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) std::puts("orv-agent 0.1.0");
    return 0;
}
