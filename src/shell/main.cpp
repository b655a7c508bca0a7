#include "shell/startup.h"

int main() { return router::Main(); }
