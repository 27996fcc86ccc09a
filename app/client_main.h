#pragma once
// The whole life of the client process: start-up, main loop, shutdown.
namespace quvo::app {

int ClientMain(int argc, char** argv);

}  // namespace quvo::app
