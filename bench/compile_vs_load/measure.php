<?php
// Compile against load, side by side in one request of the real PHP, with the
// timing probe loaded (timing_probe.c).
//
//   php -c INI measure.php FIRST_STUB REPETITIONS LIST [load-only]
//
// FIRST_STUB is an encoded script included once before anything is timed, so
// that the request's stub check is behind us. LIST holds one line per source
// file: "PLAIN<TAB>ENCODED" (the plain source and its encoded stub). Each
// repetition compiles every plain file and loads every payload, the two sets in
// turn, the one that goes first alternating; the medians of the repetitions'
// totals are printed. With "load-only", only the loads run (for an instruction
// count of the load alone).

function median($values)
{
	sort($values);
	$n = count($values);
	return $n % 2 ? $values[($n - 1) / 2] : ($values[$n / 2 - 1] + $values[$n / 2]) / 2;
}

// The payload text of an encoded script: the quoted pieces of its
// kestralon_load call joined (base64 holds no quote, so every other part
// between quotes is payload), up to the call's closing parenthesis.
function payload_of($stub)
{
	$text = implode('', file($stub));
	$open = "kestralon_load('";
	$from = strpos($text, $open);
	if ($from === false) {
		return false;
	}
	$from += strlen($open);
	$to = strpos($text, ");?>", $from);
	if ($to === false) {
		return false;
	}
	$parts = explode("'", substr($text, $from, $to - $from));
	$payload = '';
	for ($i = 0; $i < count($parts); $i += 2) {
		$payload .= $parts[$i];
	}
	return $payload;
}

$first = $argv[1];
$repetitions = (int)$argv[2];
$lines = file($argv[3]);
$load_only = isset($argv[4]) && $argv[4] == 'load-only';

include $first;

$plains = array();
$stubs = array();
$payloads = array();
$plain_bytes = 0;
$payload_bytes = 0;
foreach ($lines as $line) {
	$line = trim($line);
	if ($line == '') {
		continue;
	}
	list($plain, $stub) = explode("\t", $line);
	$payload = payload_of($stub);
	if ($payload === false) {
		echo "no payload in $stub\n";
		exit(1);
	}
	$plains[] = $plain;
	$stubs[] = $stub;
	$payloads[] = $payload;
	$plain_bytes += filesize($plain);
	$payload_bytes += strlen($payload);
}
$n = count($plains);

// One untimed round of each, so that files are in the page cache and the
// allocator has its pages.
for ($i = 0; $i < $n; $i++) {
	if (!$load_only && probe_compile($plains[$i]) === false) {
		echo "$plains[$i] does not compile\n";
		exit(1);
	}
	if (probe_load($payloads[$i]) === false) {
		echo "$stubs[$i] does not load\n";
		exit(1);
	}
}
$executed_before = probe_ops();

$compile = array();
$load = array();
$stub_compile = array();
for ($r = 0; $r < $repetitions; $r++) {
	for ($turn = 0; $turn < 2; $turn++) {
		if (($turn + $r) % 2 == 0) {
			$total = 0.0;
			for ($i = 0; $i < $n; $i++) {
				$total += probe_load($payloads[$i]);
			}
			$load[] = $total;
		} else if (!$load_only) {
			$total = 0.0;
			for ($i = 0; $i < $n; $i++) {
				$total += probe_compile($plains[$i]);
			}
			$compile[] = $total;
			$total = 0.0;
			for ($i = 0; $i < $n; $i++) {
				$total += probe_compile($stubs[$i]);
			}
			$stub_compile[] = $total;
		}
	}
}
if (probe_ops() - $executed_before != $repetitions * $n) {
	echo "not every load reached the executor: " . (probe_ops() - $executed_before) . " of " . ($repetitions * $n) . "\n";
	exit(1);
}

printf("files %d, plain source %d bytes, payloads %d bytes, %d repetitions\n",
       $n, $plain_bytes, $payload_bytes, $repetitions);
printf("load (kestralon_load, base64 to declaration, not run): median %.3f ms (min %.3f, max %.3f)\n",
       median($load) * 1000, min($load) * 1000, max($load) * 1000);
if (!$load_only) {
	printf("compile (the engine's compiler on the plain files):   median %.3f ms (min %.3f, max %.3f)\n",
	       median($compile) * 1000, min($compile) * 1000, max($compile) * 1000);
	printf("compile of the encoded stubs (the payload as a string literal): median %.3f ms\n",
	       median($stub_compile) * 1000);
	printf("ratio compile / load: %.2f\n", median($compile) / median($load));
	printf("ratio compile / (stub compile + load): %.2f\n",
	       median($compile) / (median($stub_compile) + median($load)));
}
