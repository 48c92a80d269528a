<?php
// One test: a method of a subclass, run between setUp() and tearDown(); the
// assertions collect failures instead of stopping the method.
require_once 'PHPUnit/TestResult.php';

class PHPUnit_Assert
{
    var $_failures = array();

    function _describe($value)
    {
        if (is_object($value) || is_array($value)) {
            return serialize($value);
        }
        return var_export($value, true);
    }

    function fail($message = '')
    {
        $this->_failures[] = $message;
    }

    function assert($condition, $message, $what)
    {
        if (!$condition) {
            $this->fail(($message == '' ? '' : $message . ' ') . $what);
        }
    }

    function assertEquals($expected, $actual, $message = '', $delta = 0)
    {
        if ((is_array($expected) && !is_array($actual)) || (is_object($expected) && !is_object($actual))) {
            $equal = false;
        } elseif (is_array($expected)) {
            // Arrays are equal whatever the order of their keys.
            ksort($expected);
            ksort($actual);
            $equal = serialize($expected) == serialize($actual);
        } elseif (is_object($expected)) {
            $equal = serialize($expected) == serialize($actual);
        } elseif ($delta > 0 && is_numeric($expected) && is_numeric($actual)) {
            $equal = abs($expected - $actual) <= $delta;
        } else {
            $equal = $expected == $actual;
        }
        $this->assert($equal, $message, 'expected ' . $this->_describe($expected) . ', actual '
                      . $this->_describe($actual));
    }

    function assertNotEquals($expected, $actual, $message = '')
    {
        $this->assert(serialize($expected) != serialize($actual), $message,
                      'expected anything but ' . $this->_describe($expected));
    }

    function assertSame(&$expected, &$actual, $message = '')
    {
        $this->assert($expected === $actual, $message, 'expected the same value');
    }

    function assertNotSame(&$expected, &$actual, $message = '')
    {
        $this->assert($expected !== $actual, $message, 'expected another value');
    }

    function assertTrue($condition, $message = '')
    {
        $this->assert((bool)$condition, $message, 'expected true, actual '
                      . $this->_describe($condition));
    }

    function assertFalse($condition, $message = '')
    {
        $this->assert(!$condition, $message, 'expected false, actual '
                      . $this->_describe($condition));
    }

    function assertNull($value, $message = '')
    {
        $this->assert($value === null, $message, 'expected null, actual ' . $this->_describe($value));
    }

    function assertNotNull($value, $message = '')
    {
        $this->assert($value !== null, $message, 'expected a value, actual null');
    }

    function assertRegExp($pattern, $string, $message = '')
    {
        $this->assert(preg_match($pattern, $string) > 0, $message, "expected a match of $pattern");
    }

    function assertType($type, $value, $message = '')
    {
        $this->assert(gettype($value) == $type, $message, "expected type $type, actual "
                      . gettype($value));
    }
}

class PHPUnit_TestCase extends PHPUnit_Assert
{
    var $_name;

    function PHPUnit_TestCase($name = false)
    {
        if ($name !== false) {
            $this->setName($name);
        }
    }

    function getName()      { return $this->_name; }
    function setName($name) { $this->_name = $name; }
    function countTestCases() { return 1; }
    function getFailures()  { return $this->_failures; }
    function setUp() {}
    function tearDown() {}

    function runBare()
    {
        $this->_failures = array();
        $this->setUp();
        $method = $this->_name;
        if (method_exists($this, $method)) {
            $this->$method();
        } else {
            $this->fail("no method $method");
        }
        $this->tearDown();
    }

    function run(&$result)
    {
        $result->run($this);
    }

    function toString()
    {
        return get_class($this) . '::' . $this->_name;
    }
}
?>
