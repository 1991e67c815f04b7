#include "driver/upgrade_driver.h"

int main() { return vantor::UpgradeDriver(); }
