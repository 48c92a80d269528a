<?php
// One request of the request benchmark, in a fresh process of the real PHP
// with the timing probe loaded (timing_probe.c):
//
//   php -c INI request.php FILE
//
// includes FILE once (compile and run for a plain source; stub compile,
// stub check, kestralon_load and run for an encoded one), timed inside the
// engine, and prints the seconds and the engine-allocated bytes that the
// include added at its peak.
$before = memory_get_usage();
$start = probe_now();
include $argv[1];
$took = probe_now() - $start;
printf("\nREQUEST %.9f %d\n", $took, probe_peak() - $before);
