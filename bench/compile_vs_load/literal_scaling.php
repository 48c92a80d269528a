<?php
// How the engine's compile time grows with the length of one single-quoted
// string literal, the form in which a stub carries its payload.
//
//   php -c INI literal_scaling.php FOLDER
//
// Writes FOLDER/literal-K.php, a script returning the length of a literal of K
// KiB of base64 text, for K from 64 to 2048, and prints the median of seven
// compiles of each (probe_compile of timing_probe.c).
$folder = $argv[1];
$alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
mt_srand(1);
foreach (array(64, 128, 256, 512, 1024, 2048) as $kib) {
	$text = '';
	for ($i = 0; $i < $kib * 1024; $i++) {
		$text .= $alphabet[mt_rand(0, 63)];
	}
	$path = "$folder/literal-$kib.php";
	$file = fopen($path, 'wb');
	fwrite($file, "<?php return strlen('$text'); ?>");
	fclose($file);
	$times = array();
	for ($i = 0; $i < 7; $i++) {
		$times[] = probe_compile($path);
	}
	sort($times);
	printf("%5d KiB literal: compile %9.3f ms, %6.2f MB/s\n", $kib, $times[3] * 1000,
	       $kib * 1024 / 1e6 / $times[3]);
}
