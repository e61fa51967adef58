#include "server/startup.hpp"

int main(int argc, char** argv) { return zorvan::user_server::run(argc, argv); }
