namespace korvu { int korvuLinked() { return 1; } }
