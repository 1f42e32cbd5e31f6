#include "run.h"

int main() { qz::Run(); }
