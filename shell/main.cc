#include <iostream>

#include "command_line.h"
#include "run.h"

int main(int argc, char** argv) {
  // Answered before GTK starts, so that they work without a display.
  if (auto answer = qz::AnswerCommandLine({argv + 1, argv + argc})) {
    std::cout << answer->text;
    return answer->status;
  }
  qz::Run();
}
