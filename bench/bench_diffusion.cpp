// Benchmarks of this part are added here.
