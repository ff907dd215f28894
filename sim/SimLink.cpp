namespace dhsim { int simLinked() { return 1; } }
