// A stand-in for a newer build of the program, installed by the self-update tests: it appends
// its process id and arguments to the file named by TOLVANE_STAND_IN_RECORD, then answers
// GET "/health" on 127.0.0.1:TOLVANE_STAND_IN_PORT until it is ended.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* record = std::getenv("TOLVANE_STAND_IN_RECORD");
  const char* port_text = std::getenv("TOLVANE_STAND_IN_PORT");
  if (record == nullptr || port_text == nullptr) return 2;
  {
    std::ofstream out(record, std::ios::app);
    out << "pid " << getpid() << "\n";
    for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    return 3;
  }
  const std::string body = "{\"ok\":true,\"stand_in\":\"new_version\"}";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    char request[4096];
    (void)!read(client, request, sizeof request);  // one GET; its content does not matter
    (void)!write(client, answer.data(), answer.size());
    close(client);
  }
}
