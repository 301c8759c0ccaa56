#pragma once

class QApplication;

// The QApplication of the test executable, made before the first test and destroyed after the last.
QApplication& test_application();
